// The Diff tab's bases that must be fetched: the last passing run and another environment's answer.
import { errorText } from '$lib/app/toast';
import { historyDb } from '$lib/history/db';
import { lastPassingRun, type RunRow } from '$lib/history/runs';
import type { SendOutcome } from '$lib/send/dispatch';
import type { SendResponse } from '$lib/send/types';

export class DiffSource {
	passing = $state<{ loading: boolean; row: RunRow | null }>({ loading: false, row: null });
	envName = $state<string | null>(null);
	sending = $state(false);
	outcome = $state<{ response: SendResponse | null; error: string | null } | null>(null);
	#passingFor: string | null = null;
	#sendSeq = 0;

	/** A new response drops what was fetched for the previous one. */
	reset(): void {
		this.#passingFor = null;
		this.passing = { loading: false, row: null };
		this.outcome = null;
		this.sending = false;
		this.#sendSeq++;
	}

	loadPassing(method: string, url: string, skipId: number | null): void {
		const key = JSON.stringify([method, url, skipId]);
		if (this.#passingFor === key) return;
		this.#passingFor = key;
		this.passing = { loading: true, row: null };
		lastPassingRun(historyDb, method, url, skipId)
			.catch(() => null)
			.then((row) => {
				if (this.#passingFor === key) this.passing = { loading: false, row };
			});
	}

	pickEnvironment(name: string | null): void {
		if (name === this.envName) return;
		this.envName = name;
		this.outcome = null;
		this.sending = false;
		this.#sendSeq++;
	}

	async send(run: () => Promise<SendOutcome>): Promise<void> {
		const seq = ++this.#sendSeq;
		this.sending = true;
		let outcome: { response: SendResponse | null; error: string | null };
		try {
			const o = await run();
			outcome = { response: o.response, error: o.error };
		} catch (reason) {
			outcome = { response: null, error: errorText(reason) };
		}
		if (seq !== this.#sendSeq) return;
		this.outcome = outcome;
		this.sending = false;
	}
}
