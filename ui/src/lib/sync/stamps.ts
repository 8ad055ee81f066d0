// Saves of whole documents carry the stamp of the file as this page read it, so the native side
// refuses to write over a version the page never showed (another window, a pull, an editor),
// and the page asks before it does.
import { ask } from '$lib/app/ask';
import { errorText } from '$lib/app/toast';

/** Part of the native refusal of a save over a file that changed since it was read. */
const CHANGED_SINCE_READ = 'the file changed since it was read';

export const changedSinceRead = (error: unknown) => errorText(error).includes(CHANGED_SINCE_READ);

/** A save the user declined: the file keeps its copy, the page its edits. */
export class KeptOnDisk extends Error {
	constructor(what: string) {
		super(`Not saved: ${what} keeps the copy on disk, and the editor keeps your changes`);
	}
}

/**
 * Writes with `stamp`, the file as this page showed it. When the file changed since, asks
 * whether to save over it: yes writes without the stamp, no throws `KeptOnDisk`. Answers the
 * stamp of what was written, or null when the write answered none.
 */
export async function writeChecked(what: string, stamp: string | undefined, write: (stamp: string | undefined) => Promise<unknown>): Promise<string | null> {
	let written: unknown;
	try {
		written = await write(stamp);
	} catch (error) {
		if (stamp === undefined || !changedSinceRead(error)) throw error;
		if (!(await ask.confirm(`${what} changed on disk since this window read it (a pull, another window or another program). Save this window's copy over it?`)))
			throw new KeptOnDisk(what);
		written = await write(undefined);
	}
	return typeof written === 'string' ? written : null;
}
