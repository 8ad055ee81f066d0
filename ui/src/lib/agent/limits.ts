// The two counters that stop a runaway agent, and the per-client queue of actions.
import type { RateBreach } from './policy';

export interface Limits {
	writesPerSession: number;
	callsPerMinute: number;
}

interface RateEntry {
	client: string;
	writes: number;
	/** The call times of the sliding minute, oldest first; those before `first` have left it. */
	calls: number[];
	first: number;
	breach: RateBreach | null;
}

const WINDOW_MS = 60_000;

export class AgentRateLimits {
	#entries = new Map<string, RateEntry>();

	#entry(key: string, client: string): RateEntry {
		let entry = this.#entries.get(key);
		if (!entry) {
			entry = { client, writes: 0, calls: [], first: 0, breach: null };
			this.#entries.set(key, entry);
		}
		return entry;
	}

	/** Counts a call in the sliding minute; answers a breach only when this call set it. */
	noteCall(key: string, client: string, now: number, limits: Limits): RateBreach | null {
		const entry = this.#entry(key, client);
		// Times come in order, so the minute's oldest leave from the front: no walk over the
		// whole minute per call, which at a few hundred calls a second is thousands.
		while (entry.first < entry.calls.length && now - entry.calls[entry.first]! >= WINDOW_MS) entry.first += 1;
		if (entry.first > 1024 && entry.first * 2 > entry.calls.length) {
			entry.calls = entry.calls.slice(entry.first);
			entry.first = 0;
		}
		entry.calls.push(now);
		if (entry.breach || limits.callsPerMinute <= 0) return null;
		if (entry.calls.length - entry.first <= limits.callsPerMinute) return null;
		entry.breach = { kind: 'rate', limit: limits.callsPerMinute };
		return entry.breach;
	}

	noteWrite(key: string, client: string, limits: Limits): RateBreach | null {
		const entry = this.#entry(key, client);
		entry.writes += 1;
		if (entry.breach || limits.writesPerSession <= 0) return null;
		if (entry.writes < limits.writesPerSession) return null;
		entry.breach = { kind: 'writes', limit: limits.writesPerSession };
		return entry.breach;
	}

	breachOf(key: string): RateBreach | null {
		return this.#entries.get(key)?.breach ?? null;
	}

	writesOf(key: string): number {
		return this.#entries.get(key)?.writes ?? 0;
	}

	forgetClient(client: string): void {
		for (const [key, entry] of this.#entries) if (entry.client === client) this.#entries.delete(key);
	}

	reset(): void {
		this.#entries.clear();
	}
}

const tails = new Map<string, Promise<unknown>>();

/** Runs `fn` after everything queued earlier under the key has finished, whatever its outcome. */
export function serializeByClient<T>(key: string, fn: () => Promise<T>): Promise<T> {
	const previous = tails.get(key) ?? Promise.resolve();
	const step = previous.then(fn, fn);
	const settled = step.then(
		() => {},
		() => {}
	);
	tails.set(key, settled);
	void settled.then(() => {
		if (tails.get(key) === settled) tails.delete(key);
	});
	return step;
}
