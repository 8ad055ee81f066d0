import { describe, expect, it } from 'vitest';
import { whenSyncOwner, type LockManagerLike } from './owner';

/** Exclusive named locks as the browser grants them: in request order, one holder at a time. */
class Locks implements LockManagerLike {
	#held = new Set<string>();
	#waiting: { name: string; grant: () => void }[] = [];
	holders: (() => void)[] = [];
	request(name: string, callback: () => Promise<unknown>): Promise<unknown> {
		return new Promise((resolve) => {
			const grant = () => {
				this.#held.add(name);
				void callback();
				// A window that closes gives its lock up.
				this.holders.push(() => {
					this.#held.delete(name);
					resolve(undefined);
					const next = this.#waiting.findIndex((w) => w.name === name);
					if (next >= 0) this.#waiting.splice(next, 1)[0]!.grant();
				});
			};
			if (this.#held.has(name)) this.#waiting.push({ name, grant });
			else grant();
		});
	}
}

describe('the sync owner window', () => {
	it('only the first window starts sync; a waiting one takes over when it closes', () => {
		const locks = new Locks();
		const started: string[] = [];
		whenSyncOwner(() => started.push('first'), locks);
		whenSyncOwner(() => started.push('second'), locks);
		expect(started).toEqual(['first']);
		locks.holders[0]!();
		expect(started).toEqual(['first', 'second']);
	});

	it('without Web Locks the window starts at once', () => {
		const started: string[] = [];
		whenSyncOwner(() => started.push('alone'), undefined);
		expect(started).toEqual(['alone']);
	});
});
