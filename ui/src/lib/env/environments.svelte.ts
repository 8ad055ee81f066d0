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
			this.envs = Array.isArray(envs) ? envs : [];
			this.selection = selection ?? null;
		} catch {
			// An unreadable store leaves the empty state.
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
		this.envs.push(env);
		this.writeEnvs();
		return env;
	}

	rename(id: string, name: string): void {
		const env = this.envs.find((e) => e.id === id);
		const next = name.trim();
		if (!env || next === '') return;
		const old = env.name;
		env.name = next;
		if (this.selection?.source === 'project' && this.selection.name === old) {
			this.selection = { source: 'project', name: next };
			this.writeSelection();
		}
		this.writeEnvs();
	}

	remove(id: string): void {
		const env = this.envs.find((e) => e.id === id);
		if (!env) return;
		this.envs = this.envs.filter((e) => e.id !== id);
		if (this.selection?.source === 'project' && this.selection.name === env.name) {
			this.selection = null;
			this.writeSelection();
		}
		this.writeEnvs();
	}

	setVariables(id: string, variables: Record<string, string>): void {
		const env = this.envs.find((e) => e.id === id);
		if (!env) return;
		env.variables = { ...variables };
		this.writeEnvs();
	}

	setVariable(rawName: string, value: string): SetVariableResult | null {
		const name = rawName.trim();
		if (name === '') return null;
		const own = this.selectedProjectEnv();
		if (own) {
			own.variables[name] = value;
			this.writeEnvs();
			return { env: own.name, source: 'project', unsaved: false, created: false };
		}
		const fromCollection = this.activeCollectionEnv();
		if (fromCollection) {
			fromCollection.variables[name] = value;
			this.collection?.markChanged();
			return { env: fromCollection.name, source: 'collection', unsaved: true, created: false };
		}
		if (this.projectId === null) return null;
		let fallback = this.envs.find((e) => e.name === 'Default');
		const created = !fallback;
		if (!fallback) {
			this.envs.push({ id: crypto.randomUUID(), name: 'Default', variables: {} });
			fallback = this.envs[this.envs.length - 1]!;
		}
		fallback.variables[name] = value;
		this.writeEnvs();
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
		delete env.variables[name];
		if (own) this.writeEnvs();
		else this.collection?.markChanged();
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

	private writeEnvs(): void {
		if (this.projectId === null) return;
		this.queueWrite(envKey(this.projectId), $state.snapshot(this.envs));
	}

	private writeSelection(): void {
		if (this.projectId === null) return;
		this.queueWrite(activeKey(this.projectId), $state.snapshot(this.selection));
	}

	private queueWrite(key: string, value: unknown): void {
		this.writes.set(key, value);
	}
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
