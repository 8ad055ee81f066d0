// Per-tab UI state: named sections per tab key, kept for a while after the tab closes so a
// reopened tab finds its state again.
export const SCRATCH_KEY = '__scratch__';
const KEEP_RUNS = 10;
const KEEP_UI = 30;

/** What the UI state needs of the send state kept per tab. */
export interface RunStateLink {
	keys(): string[];
	drop(key: string): void;
	rekey(from: string, to: string): void;
	clear(): void;
}

const noRuns: RunStateLink = { keys: () => [], drop: () => {}, rekey: () => {}, clear: () => {} };

export class TabUiStore {
	#sections = new Map<string, Map<string, unknown>>();
	#closedKeys: string[] = [];
	runs: RunStateLink = noRuns;

	section<T>(key: string, name: string, create: () => T): T {
		let sections = this.#sections.get(key);
		if (!sections) this.#sections.set(key, (sections = new Map()));
		if (!sections.has(name)) sections.set(name, create());
		return sections.get(name) as T;
	}

	peek<T>(key: string, name: string): T | undefined {
		return this.#sections.get(key)?.get(name) as T | undefined;
	}

	editorTab<T extends string>(key: string, allowed: readonly T[], fallback: T, reject?: (tab: T) => boolean): T {
		const stored = this.peek<{ tab?: string }>(key, 'editor')?.tab as T | undefined;
		return stored !== undefined && allowed.includes(stored) && !reject?.(stored) ? stored : fallback;
	}

	setEditorTab(key: string, tab: string): void {
		this.section<{ tab?: string }>(key, 'editor', () => ({})).tab = tab;
	}

	/** Moves a tab's sections and send state to its new key; what was under that key goes. */
	rekey(from: string, to: string): void {
		if (from === to) return;
		const sections = this.#sections.get(from);
		this.#sections.delete(from);
		if (sections) this.#sections.set(to, sections);
		else this.#sections.delete(to);
		this.#closedKeys = this.#closedKeys.filter((k) => k !== from && k !== to);
		this.runs.rekey(from, to);
	}

	prune(openIds: Iterable<string>): void {
		const open = new Set(openIds);
		const runKeys = new Set(this.runs.keys());
		const withState = [...new Set([...this.#sections.keys(), ...runKeys])];
		const hasState = new Set(withState);
		this.#closedKeys = this.#closedKeys.filter((k) => !open.has(k) && hasState.has(k));
		for (const key of withState) {
			if (!open.has(key) && key !== SCRATCH_KEY && !this.#closedKeys.includes(key)) this.#closedKeys.push(key);
		}
		for (const key of this.#closedKeys.slice(0, -KEEP_RUNS)) this.runs.drop(key);
		while (this.#closedKeys.length > KEEP_UI) this.#sections.delete(this.#closedKeys.shift()!);
	}

	clear(): void {
		this.#sections.clear();
		this.#closedKeys = [];
		this.runs.clear();
	}
}

export const tabUi = new TabUiStore();
