// The one import panel of the window, on the page's own stores.
import { pickFile } from '$lib/ipc';
import { chains } from '$lib/chains/chains.svelte';
import { collections } from '$lib/collections/collections.svelte';
import { environments } from '$lib/env/environments.svelte';
import { secretNames } from '$lib/env/secretNames.svelte';
import { settings } from '$lib/settings/settings.svelte';
import { navigator } from '$lib/shell/state.svelte';
import { ImportPanel } from './importPanel.svelte';

class ImportDialog {
	open = $state(false);
	/** The native file dialog; a WebDriver session answers it by replacing this. */
	pick = (kind: 'har' | 'postman') => pickFile(kind);
	readonly panel = new ImportPanel({
		folder: () => collections.dir,
		saveRequests: async (requests) => {
			const saved = await collections.saveRequests(requests);
			// The imported requests in sight, in the collection they went into.
			navigator.showCollection(saved.collectionPath);
			return saved;
		},
		pickFile: (kind) => this.pick(kind),
		chains,
		activeVariables: () => environments.activeVariables,
		setVariable: (name, value) => environments.setVariable(name, value),
		projectId: () => secretNames.projectId,
		storeSecret: (name, value) => secretNames.set(name, value, settings.current.secretStore === 'keychain'),
		keychain: () => settings.current.secretStore === 'keychain',
		recordKept: (names, store) => secretNames.recordKept(names, store)
	});

	show(): void {
		this.open = true;
	}
}

export const importDialog = new ImportDialog();
