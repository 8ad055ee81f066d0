// Whether the open project's code may run on this machine. The answer is kept natively, in the
// app's data folder (project_trust_get/set), and the native side enforces it; this store asks the
// user once per folder, naming what the project holds, and lets Settings take the answer back.
import { authList, chainsList, listCollections, projectSurvey, projectTrustGet, projectTrustSet, readCollection, scriptsList } from '$lib/ipc/commands';
import { KeyValueFile } from '$lib/ipc/plugins';

export type Holdings = {
	hooks: number;
	scriptProviders: number;
	scriptNodes: number;
	functions: number;
	/** The names of the requests whose hooks these are, for the prompt to name. */
	hookRequests?: string[];
};

type Scripts = { pre?: string | null; post?: string | null } | null | undefined;
type CollectionDoc = { requests?: { name?: string; scripts?: Scripts }[]; defaults?: { scripts?: Scripts } | null };

const hooksIn = (scripts: Scripts) => [scripts?.pre, scripts?.post].filter((s) => typeof s === 'string' && s.trim() !== '').length;
const list = <T>(answer: unknown): T[] => (Array.isArray(answer) ? (answer as T[]) : []);

/** "2 hooks, 1 script provider and 3 functions"; null when it holds none of them. */
export function holdingsText(h: Holdings): string | null {
	const parts = (
		[
			[h.hooks, 'hook'],
			[h.scriptProviders, 'script provider'],
			[h.scriptNodes, 'script node'],
			[h.functions, 'function']
		] as const
	)
		.filter(([n]) => n > 0)
		.map(([n, noun]) => `${n} ${noun}${n === 1 ? '' : 's'}`);
	if (parts.length === 0) return null;
	return parts.length === 1 ? parts[0]! : `${parts.slice(0, -1).join(', ')} and ${parts.at(-1)}`;
}

/** How many requests holding hooks the prompt names before it counts the rest. */
const NAMED_REQUESTS = 5;

/** 'The hooks are in "Get book" and "Create book".'; null when no request holds one. */
export function hookRequestsText(h: Holdings): string | null {
	const names = [...new Set(h.hookRequests ?? [])].map((n) => `"${n}"`);
	if (names.length === 0) return null;
	const shown = names.length > NAMED_REQUESTS ? [...names.slice(0, NAMED_REQUESTS - 1), `${names.length - NAMED_REQUESTS + 1} more`] : names;
	return `The hooks are in ${shown.length === 1 ? shown[0] : `${shown.slice(0, -1).join(', ')} and ${shown.at(-1)}`}.`;
}

export type TrustSteps = {
	get(folder: string): Promise<boolean>;
	set(folder: string, trusted: boolean): Promise<unknown>;
	/** What the folder's documents hold, and whether it holds nothing at all. */
	survey(folder: string): Promise<{ holdings: Holdings; empty: boolean }>;
	/** The folders already asked about on this machine. */
	asked(): Promise<string[]>;
	remember(folders: string[]): Promise<void>;
};

export async function surveyFolder(folder: string): Promise<{ holdings: Holdings; empty: boolean }> {
	// Whether it is empty is the native side's answer, which counts every file; a survey that fails
	// counts as files there, so only a folder seen to be empty goes unasked.
	let unseen = false;
	const quiet = <T>(run: () => Promise<T>, none: T) =>
		run().catch(() => {
			unseen = true;
			return none;
		});
	const seen = await quiet(() => projectSurvey(folder), { exists: false, empty: false });
	const entries = list<{ path: string }>(await quiet(() => listCollections(folder, true), []));
	const collections = await Promise.all(entries.map((e) => quiet(() => readCollection<CollectionDoc>(e.path), {} as CollectionDoc)));
	const providers = list<{ kind?: string }>(await quiet(() => authList(folder), []));
	const chains = list<{ nodes?: { type?: string }[] }>(await quiet(() => chainsList(folder), []));
	const files = list<{ dir?: string }>(await quiet(() => scriptsList(folder), []));
	const holdings: Holdings = {
		hooks: collections.reduce(
			(n, c) => n + hooksIn(c?.defaults?.scripts) + list<{ scripts?: Scripts }>(c?.requests).reduce((m, r) => m + hooksIn(r?.scripts), 0),
			0
		),
		scriptProviders: providers.filter((p) => p?.kind === 'script').length,
		scriptNodes: chains.reduce((n, c) => n + list<{ type?: string }>(c?.nodes).filter((x) => x?.type === 'script').length, 0),
		functions: files.filter((f) => f?.dir === 'functions').length,
		hookRequests: collections.flatMap((c) =>
			list<{ name?: string; scripts?: Scripts }>(c?.requests).flatMap((r) => (hooksIn(r?.scripts) > 0 ? [typeof r?.name === 'string' && r.name !== '' ? r.name : 'Request'] : []))
		)
	};
	return { holdings, empty: !unseen && seen?.empty === true };
}

/** The native steps, with the folders already asked about kept in `asked` (the app's data folder). */
export const trustSteps = (asked: KeyValueFile): TrustSteps => ({
	get: (folder) => projectTrustGet(folder),
	set: (folder, trusted) => projectTrustSet(folder, trusted),
	survey: surveyFolder,
	asked: async () => list<string>(await asked.get<string[]>('asked').catch(() => [])),
	remember: (folders) => asked.set('asked', folders)
});

export class ProjectTrustStore {
	folder = $state<string | null>(null);
	trusted = $state(false);
	/** What the prompt names while it is open. */
	asking = $state<Holdings | null>(null);
	#steps: TrustSteps;
	#ticket = 0;
	/** The open folder was empty when opened and has not been asked about since. */
	#unasked = false;

	constructor(steps: TrustSteps = trustSteps(new KeyValueFile('project-trust.json', { autoSave: true }))) {
		this.#steps = steps;
	}

	/**
	 * On opening `folder`: asks once, unless it is trusted or holds nothing at all yet (a new
	 * project). An empty folder is not trusted for it: it is asked about once code appears.
	 */
	async check(folder: string | null): Promise<void> {
		// A failed step leaves the folder untrusted, which the native side holds to anyway.
		await this.#check(folder).catch(() => {});
	}

	/**
	 * After a pull, or on coming back to the window: asks about the open folder if it was empty
	 * when opened and now holds something.
	 */
	async recheck(): Promise<void> {
		const folder = this.folder;
		if (folder === null || this.trusted || !this.#unasked) return;
		await this.#ask(folder, this.#ticket, false).catch(() => {});
	}

	/**
	 * The native gate held the code of `workspaceDir`: asks now if it is the open folder and was
	 * never asked about, whatever the survey finds, since code was there to run.
	 */
	async held(workspaceDir: unknown): Promise<void> {
		const folder = this.folder;
		if (folder === null || workspaceDir !== folder || this.trusted || this.asking !== null) return;
		await this.#ask(folder, this.#ticket, true).catch(() => {});
	}

	async #check(folder: string | null): Promise<void> {
		const ticket = ++this.#ticket;
		this.folder = folder;
		this.asking = null;
		this.trusted = false;
		this.#unasked = false;
		if (folder === null) return;
		const trusted = await this.#steps.get(folder).catch(() => false);
		if (ticket !== this.#ticket) return;
		this.trusted = trusted;
		if (trusted) return;
		await this.#ask(folder, ticket, false);
	}

	async #ask(folder: string, ticket: number, holdsCode: boolean): Promise<void> {
		const { holdings, empty } = await this.#steps.survey(folder);
		if (ticket !== this.#ticket) return;
		this.#unasked = empty && !holdsCode;
		if (this.#unasked) return;
		const asked = await this.#steps.asked();
		if (ticket !== this.#ticket || asked.includes(folder) || this.asking !== null) return;
		this.asking = holdings;
		await this.#steps.remember([...asked, folder]);
	}

	/** The prompt's answer or Settings' toggle, for the open folder. */
	async set(trusted: boolean): Promise<void> {
		this.asking = null;
		const folder = this.folder;
		if (folder === null) return;
		await this.#steps.set(folder, trusted);
		if (this.folder === folder) this.trusted = trusted;
	}

	dismiss(): void {
		this.asking = null;
	}
}

export const projectTrust = new ProjectTrustStore();
