// Project environments and the active environment, kept per project in settings.json.
import { storeFiles, type KeyValueFile } from '$lib/ipc';
import { WriteQueue } from './writeQueue';

export interface Environment {
	id: string;
	name: string;
	variables: Record<string, string>;
}

export type EnvSource = 'project' | 'collection';
export interface EnvSelection {
	source: EnvSource;
	name: string;
}

export interface EnvChoice {
	source: EnvSource;
	name: string;
	variables: Record<string, string>;
}

/** What the environments need of the open collection. */
export interface OpenCollection {
	name: string;
	environments: { name: string; variables: Record<string, string> }[];
	/** The collection's own current environment name, or null. */
	currentEnv: string | null;
	/** The collection now differs from its file; it is saved with the collection. */
	markChanged(): void;
}

export interface SetVariableResult {
	env: string;
	source: EnvSource;
	unsaved: boolean;
	created: boolean;
}

const envKey = (projectId: string) => `environments:${projectId}`;
const activeKey = (projectId: string) => `activeEnv:${projectId}`;

export class EnvironmentsStore {
	envs = $state<Environment[]>([]);
	selection = $state<EnvSelection | null>(null);
	jumpTo = $state<string | null>(null);
	projectId = $state<string | null>(null);
	collection = $state<OpenCollection | null>(null);

	private readonly writes: WriteQueue;
	/** Told once an edit of a project's environments is stored, so other windows can read it. */
	saved: (projectId: string) => void = () => {};

	constructor(private readonly file: KeyValueFile = storeFiles.settings) {
		this.writes = new WriteQueue(file);
	}

	/** Waits for the writes already asked for. */
	settled(): Promise<void> {
		return this.writes.settled();
	}

	async loadForProject(projectId: string): Promise<void> {
		this.clear();
		this.projectId = projectId;
		try {
			const envs = await this.file.get<Environment[]>(envKey(projectId));
			const selection = await this.file.get<EnvSelection | null>(activeKey(projectId));
			if (this.projectId !== projectId) return;
			// What was added or chosen while the stored list was read is kept, not replaced.
			const stored = Array.isArray(envs) ? envs : [];
			const added = this.envs.filter((e) => !stored.some((s) => s.id === e.id));
			this.envs = [...stored, ...added];
			this.selection = this.selection ?? selection ?? null;
		} catch {
			// An unreadable store leaves the empty state.
		}
	}

	/**
	 * Takes the stored list again, as another window on the project may have saved it since; the
	 * writes asked for here land first, and the choice of environment stays this window's.
	 */
	async reload(): Promise<void> {
		const projectId = this.projectId;
		if (projectId === null) return;
		await this.settled();
		try {
			const envs = await this.file.get<Environment[]>(envKey(projectId));
			if (this.projectId !== projectId || !Array.isArray(envs)) return;
			if (JSON.stringify(envs) !== JSON.stringify($state.snapshot(this.envs))) this.envs = envs;
		} catch {
			// The list shown stands.
		}
	}

	clear(): void {
		this.envs = [];
		this.selection = null;
		this.projectId = null;
		this.jumpTo = null;
	}

	async dropProject(projectId: string): Promise<void> {
		if (this.projectId === projectId) this.clear();
		await this.settled();
		await this.file.delete(envKey(projectId)).catch(() => {});
		await this.file.delete(activeKey(projectId)).catch(() => {});
	}

	/** Shows the open collection's environments beside the project's. */
	setCollection(collection: OpenCollection | null): void {
		this.collection = collection;
	}

	get options(): EnvChoice[] {
		const own = this.envs.map((e) => ({ source: 'project' as const, name: e.name, variables: e.variables }));
		const taken = new Set(own.map((e) => e.name));
		const fromCollection = (this.collection?.environments ?? [])
			.filter((e) => !taken.has(e.name))
			.map((e) => ({ source: 'collection' as const, name: e.name, variables: e.variables }));
		return [...own, ...fromCollection];
	}

	get activeVariables(): Record<string, string> {
		if (!this.selection) return this.currentCollectionEnv()?.variables ?? {};
		const { source, name } = this.selection;
		return this.options.find((o) => o.source === source && o.name === name)?.variables ?? {};
	}

	get activeName(): string | null {
		return this.selection ? this.selection.name : (this.collection?.currentEnv ?? null);
	}

	select(selection: EnvSelection | null): void {
		this.selection = selection;
		this.writeSelection();
	}

	add(name: string): Environment {
		const env: Environment = { id: crypto.randomUUID(), name: name.trim() || 'New environment', variables: {} };
		this.change((envs, here) => {
			if (!envs.some((e) => e.id === env.id)) envs.push(here ? env : structuredClone(env));
		});
		return env;
	}

	rename(id: string, name: string): void {
		const env = this.envs.find((e) => e.id === id);
		const next = name.trim();
		if (!env || next === '') return;
		const old = env.name;
		this.change((envs) => {
			const target = findEnv(envs, id, old);
			if (target) target.name = next;
		});
		if (this.selection?.source === 'project' && this.selection.name === old) {
			this.selection = { source: 'project', name: next };
			this.writeSelection();
		}
	}

	remove(id: string): void {
		const env = this.envs.find((e) => e.id === id);
		if (!env) return;
		const name = env.name;
		this.change((envs) => {
			const at = envs.indexOf(findEnv(envs, id, name)!);
			if (at >= 0) envs.splice(at, 1);
		});
		if (this.selection?.source === 'project' && this.selection.name === env.name) {
			this.selection = null;
			this.writeSelection();
		}
	}

	/**
	 * Replaces an environment's variables; what is stored gets only the names that changed from
	 * `shown`, the map the editor's rows were made from (by default the one held here).
	 */
	setVariables(id: string, variables: Record<string, string>, shown?: Record<string, string>): void {
		const env = this.envs.find((e) => e.id === id);
		if (!env) return;
		const before = { ...(shown ?? env.variables) };
		const name = env.name;
		const gone = Object.keys(before).filter((k) => !Object.hasOwn(variables, k));
		const set = Object.entries(variables).filter(([k, v]) => before[k] !== v);
		this.change((envs) => {
			const target = findEnv(envs, id, name);
			if (!target) return;
			// Untouched elsewhere: the map as given, in the editor's order.
			if (sameEntries(target.variables, before)) {
				target.variables = { ...variables };
				return;
			}
			for (const k of gone) delete target.variables[k];
			for (const [k, v] of set) target.variables[k] = v;
		});
	}

	setVariable(rawName: string, value: string): SetVariableResult | null {
		const name = rawName.trim();
		if (name === '') return null;
		const own = this.selectedProjectEnv();
		if (own) {
			this.setOne(own.id, own.name, name, value);
			return { env: own.name, source: 'project', unsaved: false, created: false };
		}
		const fromCollection = this.activeCollectionEnv();
		if (fromCollection) {
			fromCollection.variables[name] = value;
			this.collection?.markChanged();
			return { env: fromCollection.name, source: 'collection', unsaved: true, created: false };
		}
		if (this.projectId === null) return null;
		const existing = this.envs.find((e) => e.name === 'Default');
		const created = !existing;
		const id = existing?.id ?? crypto.randomUUID();
		this.change((envs) => {
			if (!findEnv(envs, id, 'Default')) envs.push({ id, name: 'Default', variables: {} });
		});
		this.setOne(id, 'Default', name, value);
		this.select({ source: 'project', name: 'Default' });
		return { env: 'Default', source: 'project', unsaved: false, created };
	}

	hasVariable(rawName: string): boolean {
		const name = rawName.trim();
		const env = this.selectedProjectEnv() ?? this.activeCollectionEnv();
		return env !== undefined && Object.hasOwn(env.variables, name);
	}

	removeVariable(rawName: string): boolean {
		const name = rawName.trim();
		const own = this.selectedProjectEnv();
		const env = own ?? this.activeCollectionEnv();
		if (!env || !Object.hasOwn(env.variables, name)) return false;
		if (own) {
			this.change((envs) => {
				const target = findEnv(envs, own.id, own.name);
				if (target) delete target.variables[name];
			});
		} else {
			delete env.variables[name];
			this.collection?.markChanged();
		}
		return true;
	}

	private selectedProjectEnv(): Environment | undefined {
		const s = this.selection;
		if (s?.source !== 'project') return undefined;
		return this.envs.find((e) => e.name === s.name);
	}

	private currentCollectionEnv() {
		const current = this.collection?.currentEnv;
		return current == null ? undefined : this.collection?.environments.find((e) => e.name === current);
	}

	/** The collection environment in use: the selected one, or with no selection the current one. */
	private activeCollectionEnv() {
		const s = this.selection;
		if (!s) return this.currentCollectionEnv();
		if (s.source !== 'collection') return undefined;
		return this.collection?.environments.find((e) => e.name === s.name);
	}

	private setOne(id: string, envName: string, name: string, value: string): void {
		this.change((envs) => {
			const target = findEnv(envs, id, envName);
			if (target) target.variables[name] = value;
		});
	}

	/**
	 * Applies one edit to the environments here, and to the list as it is stored when the write
	 * runs: another window's edits since this one loaded are kept, never written over.
	 */
	private change(edit: (envs: Environment[], here: boolean) => void): void {
		edit(this.envs, true);
		const projectId = this.projectId;
		if (projectId === null) return;
		this.writes.update<Environment[]>(envKey(projectId), (stored) => {
			const envs = Array.isArray(stored) ? stored : [];
			edit(envs, false);
			return envs;
		});
		void this.writes.settled().then(() => this.saved(projectId));
	}

	private writeSelection(): void {
		if (this.projectId === null) return;
		this.queueWrite(activeKey(this.projectId), $state.snapshot(this.selection));
	}

	private queueWrite(key: string, value: unknown): void {
		this.writes.set(key, value);
	}
}

const sameEntries = (a: Record<string, string>, b: Record<string, string>) => JSON.stringify(a) === JSON.stringify(b);

/** An environment by its id, else by the name it had (another window may have made its own). */
function findEnv(envs: Environment[], id: string, name: string): Environment | undefined {
	return envs.find((e) => e.id === id) ?? envs.find((e) => e.name === name);
}

/**
 * The variables map the editor rows give: rows whose trimmed name is empty are dropped, and a
 * later row of the same name wins.
 */
export function variablesFromRows(rows: { name: string; value: string }[]): Record<string, string> {
	const out: Record<string, string> = {};
	for (const row of rows) {
		const name = row.name.trim();
		if (name !== '') out[name] = row.value;
	}
	return out;
}

/**
 * The editor's rows once a change made elsewhere (`from` became `to`) is taken in: a variable
 * added or changed there shows its new value, one removed there goes unless edited here since,
 * and rows the user is still typing stay as they are.
 */
export function rowsFollowing(
	rows: { name: string; value: string }[],
	from: Record<string, string>,
	to: Record<string, string>
): { name: string; value: string }[] {
	const next = rows.filter((row) => {
		const name = row.name.trim();
		return !(Object.hasOwn(from, name) && !Object.hasOwn(to, name) && from[name] === row.value);
	});
	for (const [name, value] of Object.entries(to)) {
		if (from[name] === value) continue;
		const row = next.find((r) => r.name.trim() === name);
		if (row) row.value = value;
		else next.push({ name, value });
	}
	return next;
}

/**
 * Which environment the view selects to reveal a variable: the active project environment when
 * it defines the name, else the first defining it, else the active one, else the first.
 */
export function environmentToReveal(store: EnvironmentsStore, name: string): Environment | null {
	const active =
		store.selection?.source === 'project' ? store.envs.find((e) => e.name === store.selection!.name) : undefined;
	if (active && Object.hasOwn(active.variables, name)) return active;
	return store.envs.find((e) => Object.hasOwn(e.variables, name)) ?? active ?? store.envs[0] ?? null;
}

export const environments = new EnvironmentsStore();
