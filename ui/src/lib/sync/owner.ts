// One main window at a time runs the sync store and the uploaders, so two windows never push,
// pull or upload the same project side by side. The first window to ask holds the claim for as
// long as it is open; when it closes, the browser hands the claim to a window still waiting.

/** The part of the Web Locks API the claim needs. */
export interface LockManagerLike {
	request(name: string, callback: () => Promise<unknown>): Promise<unknown>;
}

export const SYNC_OWNER_LOCK = 'morvane:cloud-sync-owner';

/** Runs `start` once this window owns cloud sync; without Web Locks, at once. */
export function whenSyncOwner(start: () => void, locks: LockManagerLike | undefined = globalThis.navigator?.locks): void {
	if (!locks || typeof locks.request !== 'function') {
		start();
		return;
	}
	void locks
		.request(SYNC_OWNER_LOCK, () => {
			start();
			// Held until the window goes away.
			return new Promise<never>(() => {});
		})
		.catch(() => {});
}
