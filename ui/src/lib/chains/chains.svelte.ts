// The project's chains (.morvane/chains) and the working copy of the one open in the editor.
import { chainDelete, chainsListed, chainWrite } from '$lib/ipc/commands';
import { documentsChanged as signalDocumentsChanged } from '$lib/sync/documents';
import { writeChecked } from '$lib/sync/stamps';
import { CHAIN_FORMAT_VERSION, normaliseChain, type Chain, type ChainNode } from './model';
import type { PrereqTarget } from './prereqPlanner';

export const NO_FOLDER = 'Open a project folder first — chains are saved as files in it.';
export const NO_NAME = 'Give the chain a name before saving it.';

/** The file stem the native side writes a chain to. */
export const chainSlug = (name: string) => [...name].map((c) => (/^[A-Za-z0-9_-]$/.test(c) ? c : '-')).join('');

export type EditMode = 'steps' | 'graph';

export class ChainStore {
	chains = $state<Chain[]>([]);
	selectedName = $state<string | null>(null);
	draft = $state<Chain | null>(null);
	dirty = $state(false);
	folder = $state<string | null>(null);
	readonly hasWorkspace = $derived(this.folder !== null);
	/** The editing mode last chosen per chain name. */
	modes = $state<Record<string, EditMode>>({});
	/** The endpoint the prerequisite planner is open for. */
	prereqTarget = $state<PrereqTarget | null>(null);
	/** The stamp of each listed chain's file, by chain name, and of the draft's as it was taken. */
	#stamps = new Map<string, string>();
	#draftStamp: string | undefined;

	constructor(private readonly documentsChanged: () => void = signalDocumentsChanged) {}

	async loadForProject(folder: string | null): Promise<void> {
		this.chains = [];
		this.draft = null;
		this.selectedName = null;
		this.dirty = false;
		this.prereqTarget = null;
		this.folder = folder;
		if (folder !== null) await this.chainsReload();
	}

	clear(): void {
		this.chains = [];
		this.draft = null;
		this.selectedName = null;
		this.dirty = false;
		this.prereqTarget = null;
		this.folder = null;
	}

	async chainsReload(): Promise<void> {
		const folder = this.folder;
		if (folder === null) return;
		try {
			const { records, stamps } = await chainsListed<Chain>(folder);
			if (this.folder !== folder) return;
			this.#stamps = stamps;
			this.chains = records.map(normaliseChain);
		} catch {
			// the list stays as it was
		}
	}

	find(name: string | null): Chain | null {
		return name === null ? null : (this.chains.find((c) => c.name === name) ?? null);
	}

	select(name: string | null): void {
		const chain = this.find(name);
		this.selectedName = chain ? name : null;
		this.draft = chain ? normaliseChain($state.snapshot(chain) as Chain) : null;
		this.#draftStamp = chain ? this.#stamps.get(chain.name) : undefined;
		this.dirty = false;
	}

	touch(): void {
		this.dirty = true;
	}

	freshName(base: string): string {
		const taken = new Set(this.chains.map((c) => c.name));
		if (!taken.has(base)) return base;
		for (let n = 2; ; n++) if (!taken.has(`${base} ${n}`)) return `${base} ${n}`;
	}

	async create(): Promise<Chain> {
		if (this.folder === null) throw new Error(NO_FOLDER);
		const chain: Chain = { formatVersion: CHAIN_FORMAT_VERSION, name: this.freshName('New chain'), nodes: [], edges: [] };
		await this.save(chain);
		this.select(chain.name);
		return chain;
	}

	/**
	 * Writes the chain; under a changed name the new file is written before the old one goes, and
	 * the old one is removed only when the two names make different files.
	 */
	async save(chain: Chain, previousName?: string | null): Promise<void> {
		await this.#write(chain, previousName, this.#stamps.get(previousName ?? chain.name));
	}

	/** Saves as `save` does, handing back `shown`, the stamp of the file as the copy was read; answers the new one. */
	async #write(chain: Chain, previousName: string | null | undefined, shown: string | undefined): Promise<string | null> {
		const folder = this.folder;
		if (folder === null) throw new Error(NO_FOLDER);
		if (chain.name.trim() === '') throw new Error(NO_NAME);
		const plain = $state.snapshot(chain) as Chain;
		// The stamp names the file the chain was read from; under a name with another file there is none.
		const sameFile = chainSlug(previousName ?? chain.name) === chainSlug(chain.name);
		const written = await writeChecked(`The chain "${chain.name}"`, sameFile ? shown : undefined, (stamp) => chainWrite(folder, plain, stamp));
		if (previousName != null && previousName !== chain.name && chainSlug(previousName) !== chainSlug(chain.name)) {
			await chainDelete(folder, previousName);
		}
		this.documentsChanged();
		await this.chainsReload();
		if (previousName != null && previousName === this.selectedName) this.selectedName = chain.name;
		return written;
	}

	async saveDraft(): Promise<void> {
		if (!this.draft) return;
		const copy = normaliseChain($state.snapshot(this.draft) as Chain);
		this.#draftStamp = (await this.#write(copy, this.selectedName, this.#draftStamp)) ?? undefined;
		this.dirty = false;
	}

	async rename(oldName: string, newName: string): Promise<void> {
		const name = newName.trim();
		const old = this.find(oldName);
		if (name === '' || name === oldName || !old) return;
		if (this.folder === null) throw new Error(NO_FOLDER);
		const copy = normaliseChain({ ...($state.snapshot(old) as Chain), name });
		await this.save(copy, oldName);
		if (this.draft && this.selectedName === name) this.draft.name = name;
		if (this.modes[oldName]) this.modes[name] = this.modes[oldName]!;
	}

	async remove(name: string): Promise<void> {
		if (this.folder === null) return;
		await chainDelete(this.folder, name);
		this.documentsChanged();
		this.chains = this.chains.filter((c) => c.name !== name);
		if (this.selectedName === name) {
			this.selectedName = null;
			this.draft = null;
			this.dirty = false;
		}
	}

	planPrerequisitesFor(providerId: string, endpointId: string, onCreated?: (name: string) => void): void {
		this.prereqTarget = { providerId, endpointId, ...(onCreated ? { onCreated } : {}) };
	}

	addNode(node: ChainNode): void {
		if (!this.draft) return;
		this.draft.nodes.push(node);
		this.dirty = true;
	}
}

export const chains = new ChainStore();
