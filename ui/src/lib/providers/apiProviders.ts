// The page's one provider store, tied to the settings, the project's history database and the save scan.
import { settings } from '$lib/settings/settings.svelte';
import { historyDb } from '$lib/history/db';
import { forgetDocument, forgetVersions, specWatchAdapter } from '$lib/history/specs';
import { secretReview } from '$lib/secrets/secretReview';
import { ApiProviderStore } from './providers.svelte';

export const apiProviders = new ApiProviderStore({
	pollMs: () => settings.current.specPollMs,
	purge: async (id) => {
		await forgetDocument(historyDb, id).catch(() => {});
		await forgetVersions(historyDb, id).catch(() => {});
		await specWatchAdapter(historyDb).purge(id);
	},
	scanOnSave: (values, label) => void secretReview.scanOnSave(values, label)
});
