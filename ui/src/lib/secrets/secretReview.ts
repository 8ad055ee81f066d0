// The page's one review store, tied to the settings, the project's history database and toasts.
import { toaster } from '$lib/app/toaster.svelte';
import { settings } from '$lib/settings/settings.svelte';
import { historyDb } from '$lib/history/db';
import { allowFinding, allowedFingerprints } from '$lib/history/agent';
import { SecretReviewStore } from './review.svelte';

export const secretReview = new SecretReviewStore({
	enabled: () => settings.current.secretScanOnSave,
	allowed: async (keys) => allowedFingerprints(historyDb, keys.map((fingerprint) => ({ fingerprint, kind: '', fieldPath: '' }))),
	allow: (finding, filePath) => allowFinding(historyDb, { fingerprint: finding.allowKey, kind: finding.kind, fieldPath: finding.fieldPath }, filePath),
	notify: (message, review, key) => toaster.show((sonner) => sonner.warning(message, { id: key, action: { label: 'Review', onClick: review } }))
});
