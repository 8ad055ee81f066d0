// What a window needs past the projects screen (the per-project stores and their wiring, the send
// road, the commands, and the app-wide pieces that lean on those stores) loads with the first
// project opened or the first thing beyond the projects screen itself: a window that only shows
// its recent projects never evaluates that code, about half of the page's.
import type * as Parts from './workspaceParts';

export type WorkspaceParts = typeof Parts;

class WorkspaceLoader {
	/** The parts once they are in and started. */
	current = $state.raw<WorkspaceParts | null>(null);
	#pending: Promise<WorkspaceParts> | null = null;
	#ownsSync = false;

	load(): Promise<WorkspaceParts> {
		this.#pending ??= import('./workspaceParts').then(
			async (parts) => {
				await parts.startWorkspace();
				if (this.#ownsSync) parts.startSync();
				this.current = parts;
				return parts;
			},
			(error: unknown) => {
				// A failed load is tried again by the next use.
				this.#pending = null;
				throw error;
			}
		);
		return this.#pending;
	}

	/** This window owns cloud sync (sync/owner): its store and uploads start with the workspace. */
	claimSync(): void {
		this.#ownsSync = true;
		this.current?.startSync();
	}

	/** Runs `act` with the parts: at once when they are in, else once they are. */
	with(act: (parts: WorkspaceParts) => void): void {
		if (this.current) return act(this.current);
		this.load().then(act, (error: unknown) => console.error(error));
	}

	/** An importer of a view that uses the parts' stores: they load, and are wired, first. */
	before<T>(importer: () => Promise<T>): () => Promise<T> {
		return () => this.load().then(importer);
	}
}

export const workspace = new WorkspaceLoader();
