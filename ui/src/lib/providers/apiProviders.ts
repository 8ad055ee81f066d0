// The page's one provider store, tied to the settings, the project's history database, the
// endpoint overlays and the save scan.
import { settings } from '$lib/settings/settings.svelte';
import { historyDb } from '$lib/history/db';
import { addVersion, cacheDocument, cachedDocument, forgetDocument, forgetVersions, latestChanges, latestVersion, specWatchAdapter } from '$lib/history/specs';
import { notifications } from '$lib/notifications/notifications.svelte';
import { secretReview } from '$lib/secrets/secretReview';
import { endpointOverlays } from '$lib/send/overlays';
import { documentsChanged } from '$lib/sync/documents';
import { ApiProviderStore } from './providers.svelte';

export const apiProviders = new ApiProviderStore({
	pollMs: () => settings.current.specPollMs,
	purge: async (id) => {
		await forgetDocument(historyDb, id).catch(() => {});
		await forgetVersions(historyDb, id).catch(() => {});
		await specWatchAdapter(historyDb).purge(id);
	},
	documentsChanged,
	scanOnSave: (values, label) => void secretReview.scanOnSave(values, label),
	overlays: endpointOverlays,
	specs: {
		cache: (id, url, document) => cacheDocument(historyDb, id, url, document),
		cached: (id, url) => cachedDocument(historyDb, id, url),
		latestVersion: (id) => latestVersion(historyDb, id),
		addVersion: (id, version, endpoints) => addVersion(historyDb, id, version, endpoints)
	},
	watch: { ...specWatchAdapter(historyDb), latestChanges: (id, limit) => latestChanges(historyDb, id, limit) },
	notify: (notice) => void notifications.notify('breakingSpec', notice)
});

let lastPollMs = settings.current.specPollMs;
settings.subscribe(() => {
	const pollMs = settings.current.specPollMs;
	if (pollMs === lastPollMs) return;
	lastPollMs = pollMs;
	apiProviders.restartTimers();
});
