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
