// The signal that project documents changed on disk through this page. The workspace sync
// subscribes here; writers call `documentsChanged` after each local write.
type Listener = () => void;

const listeners = new Set<Listener>();

/** Subscribes to local document changes; answers the unsubscribe. */
export function onDocumentsChanged(listener: Listener): () => void {
	listeners.add(listener);
	return () => listeners.delete(listener);
}

export function documentsChanged(): void {
	for (const listener of [...listeners]) listener();
}

/** The page's document stores, as a reload after a change on disk uses them. */
export interface DocumentStores {
	collections: { readonly dirty: boolean; openWorkspace(folder: string): Promise<void> };
	chains: { readonly dirty: boolean; loadForProject(folder: string): Promise<void> };
	authProviders: { unsaved(): boolean; loadForProject(folder: string): Promise<void> };
	routeMatchers: { unsaved(): boolean; loadForProject(folder: string): Promise<void> };
	apiProviders: { reloadFromDisk(): Promise<void> };
}

/**
 * Rereads the project's documents from disk, unless the open collection has unsaved edits; a
 * chain draft, an auth provider or a route matcher with unsaved edits stays as it is.
 */
export async function reloadDocuments(stores: DocumentStores, folder: string): Promise<void> {
	// Reloading would drop the user's edits in memory.
	if (stores.collections.dirty) return;
	await stores.collections.openWorkspace(folder);
	await Promise.all([
		// Reloading the chains drops the draft being edited.
		stores.chains.dirty ? Promise.resolve() : stores.chains.loadForProject(folder),
		stores.authProviders.unsaved() ? Promise.resolve() : stores.authProviders.loadForProject(folder),
		stores.routeMatchers.unsaved() ? Promise.resolve() : stores.routeMatchers.loadForProject(folder),
		stores.apiProviders.reloadFromDisk()
	]);
}
