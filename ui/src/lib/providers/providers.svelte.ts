// The open project's API providers: their files (or settings.json entry without a folder), their
// runtime state, refreshes and poll timers.
import { providerDelete, providersList, providerWrite, resolveSpec, specLocalRefs, storeFiles, type KeyValueFile } from '$lib/ipc';

export type ApiProviderKind = 'grpc' | 'grpcReflection' | 'graphql' | 'mcp';
export type ProviderStatus = 'idle' | 'loading' | 'online' | 'file' | 'offline';

export interface ApiProvider {
	id: string;
	name: string;
	url: string;
	kind?: ApiProviderKind;
	target?: string;
	pollMs?: number;
	groupBy?: 'tag' | 'path' | 'method' | 'none';
	auth?: { provider: string; defaultSender?: string; rules: unknown[] };
	routeMatcher?: { matcher: string; upstream?: string; gatewayUrl?: string };
	settings?: Record<string, unknown>;
	mock?: Record<string, unknown>;
	publish?: Record<string, unknown>;
	status: ProviderStatus;
	error: string | null;
	endpoints: unknown[];
	tags: unknown[];
	servers: unknown[];
	document: unknown;
	specWarnings: string[];
	fetchedAt: number | null;
	specFiles: string[];
	stamp: string | null;
	version: number | null;
	[key: string]: unknown;
}

const WRITTEN = ['kind', 'target', 'pollMs', 'groupBy', 'auth', 'routeMatcher', 'settings', 'mock', 'publish'] as const;
const RUNTIME = {
	status: 'idle' as ProviderStatus,
	error: null,
	endpoints: [],
	tags: [],
	servers: [],
	document: null,
	specWarnings: [],
	fetchedAt: null,
	specFiles: [],
	stamp: null,
	version: null
};

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const providersKey = (projectId: string) => `apiProviders:${projectId}`;

export const isLocalLocation = (location: string) => !/^https?:\/\//i.test(location.trim());

function hostOf(url: string): string | null {
	try {
		return new URL(url).host || null;
	} catch {
		return null;
	}
}

/** The file document: id, name, url, then each written key that holds something. */
export function providerDocument(p: ApiProvider): Record<string, unknown> {
	const doc: Record<string, unknown> = { id: p.id, name: p.name, url: p.url };
	for (const key of WRITTEN) {
		const value = p[key];
		if (value !== undefined && value !== null && value !== '') doc[key] = value;
	}
	return doc;
}

/** A listed or stored document as a provider, or null when it has no text url. */
export function acceptProvider(config: unknown, stem: string): ApiProvider | null {
	if (!isObject(config) || typeof config.url !== 'string') return null;
	const p = { ...config, ...structuredClone(RUNTIME) } as unknown as ApiProvider;
	if (typeof p.id !== 'string' || p.id === '') p.id = stem;
	if (typeof p.name !== 'string' || p.name === '') p.name = hostOf(p.url) ?? p.url;
	if (!isObject(p.auth) && typeof config.defaultAuth === 'string') p.auth = { provider: config.defaultAuth, rules: [] };
	return p;
}

/** The file name the native side makes of a stem (before its extension). */
export const fileSlug = (stem: string) => stem.replace(/[^A-Za-z0-9_-]/gu, '-');

/**
 * File stems for the providers in list order, keeping earlier stems where they still fit. `namedAs`
 * holds the name each provider had when its stem was listed or written: while that name stays, the
 * stem stays too, so a hand-made `petstore.yml` is written back to itself, not renamed.
 */
export function chooseStems(providers: ApiProvider[], previous: Map<string, string>, namedAs = new Map<string, string>()): Map<string, string> {
	const taken = new Set<string>();
	const stems = new Map<string, string>();
	for (const p of providers) {
		let base = p.name.replace(/[^A-Za-z0-9_-]/g, '-');
		if (!/[A-Za-z0-9]/.test(base)) base = '';
		const short = p.id.slice(0, 8);
		const candidates = base === '' ? [`provider-${short}`] : [base, `${base}-${short}`];
		const old = previous.get(p.id);
		const keep =
			old !== undefined &&
			!taken.has(old) &&
			(candidates.includes(old) || (namedAs.get(p.id) === p.name && old !== '' && fileSlug(old) === old));
		let stem = keep ? old : candidates.find((c) => !taken.has(c));
		stem ??= `provider-${p.id}`;
		taken.add(stem);
		stems.set(p.id, stem);
	}
	return stems;
}

export interface ProviderStoreDeps {
	file: KeyValueFile;
	pollMs: () => number;
	/** Deletes a provider's stored history rows (spec cache, baselines, versions, change log). */
	purge: (providerId: string) => Promise<void>;
	documentsChanged: () => void;
	scanOnSave: (values: string[], label: string) => void;
	now: () => number;
}

export class ApiProviderStore {
	providers = $state<ApiProvider[]>([]);
	folder: string | null = null;
	projectId: string | null = null;
	#stems = new Map<string, string>();
	#namedAs = new Map<string, string>();
	#timers = new Map<string, ReturnType<typeof setInterval>>();
	#missed = new Set<string>();
	readonly deps: ProviderStoreDeps;

	constructor(deps: Partial<ProviderStoreDeps> = {}) {
		this.deps = {
			file: storeFiles.settings,
			pollMs: () => 10000,
			purge: async () => {},
			documentsChanged: () => {},
			scanOnSave: () => {},
			now: () => Date.now(),
			...deps
		};
	}

	get(id: string): ApiProvider | undefined {
		return this.providers.find((p) => p.id === id);
	}

	get stems(): ReadonlyMap<string, string> {
		return this.#stems;
	}

	clear(): void {
		for (const t of this.#timers.values()) clearInterval(t);
		this.#timers.clear();
		this.providers = [];
		this.#stems = new Map();
		this.#namedAs = new Map();
		this.#missed.clear();
		this.folder = null;
		this.projectId = null;
	}

	async loadForProject(projectId: string, folder: string | null): Promise<void> {
		this.clear();
		this.projectId = projectId;
		this.folder = folder;
		if (folder === null) {
			const stored = await this.deps.file.get<unknown[]>(providersKey(projectId)).catch(() => null);
			for (const doc of Array.isArray(stored) ? stored : []) {
				const p = acceptProvider(doc, '');
				if (p) this.#addLoaded(p);
			}
			return;
		}
		let rows: unknown;
		try {
			rows = await providersList(folder);
		} catch {
			return;
		}
		if (!Array.isArray(rows) || rows.length === 0) {
			await this.#migrate(projectId);
			return;
		}
		for (const row of rows) {
			if (!isObject(row) || typeof row.stem !== 'string') continue;
			const p = acceptProvider(row.config, row.stem);
			if (!p) continue;
			this.#stems.set(p.id, row.stem);
			this.#namedAs.set(p.id, p.name);
			this.#addLoaded(p);
		}
	}

	async #migrate(projectId: string): Promise<void> {
		try {
			const stored = await this.deps.file.get<unknown[]>(providersKey(projectId));
			if (!Array.isArray(stored) || stored.length === 0) return;
			for (const doc of stored) {
				const p = acceptProvider(doc, '');
				if (p && p.id !== '') this.#addLoaded(p);
			}
			await this.save();
			await this.deps.file.delete(providersKey(projectId));
			this.deps.documentsChanged();
		} catch {
			// the key stays for the next opening
		}
	}

	#addLoaded(p: ApiProvider): void {
		this.providers.push(p);
		void this.refresh(p.id);
		this.#startTimer(p.id);
	}

	async dropProject(projectId: string): Promise<void> {
		await this.deps.file.delete(providersKey(projectId)).catch(() => {});
	}

	#saving: Promise<void> = Promise.resolve();

	/** Saves run one after another, so a slow save never deletes what a later one wrote. */
	save(): Promise<void> {
		this.#saving = this.#saving.then(() => this.#save());
		return this.#saving;
	}

	/** Writes every provider: new files first, then the stems no provider has any more, one call at a time. */
	async #save(): Promise<void> {
		const docs = this.providers.map(providerDocument);
		if (this.folder === null) {
			if (this.projectId !== null) await this.deps.file.set(providersKey(this.projectId), docs).catch(() => {});
			return;
		}
		const folder = this.folder;
		const stems = chooseStems(this.providers, this.#stems, this.#namedAs);
		const names = new Map(this.providers.map((p) => [p.id, p.name]));
		try {
			this.deps.scanOnSave(
				this.providers.flatMap((p) => [p.name, p.url]),
				'.morvane/providers/*.yaml'
			);
			for (const p of this.providers) await providerWrite(folder, stems.get(p.id)!, providerDocument(p));
			// A stem is deleted by its slug: one whose slug was just written would take the new file along.
			const written = new Set([...stems.values()].map(fileSlug));
			for (const stem of new Set(this.#stems.values())) {
				if (!written.has(fileSlug(stem))) await providerDelete(folder, stem);
			}
		} catch {
			return;
		}
		this.#stems = stems;
		this.#namedAs = names;
		this.deps.documentsChanged();
	}

	async add(location: string, name = '', kind?: ApiProviderKind, target?: string): Promise<ApiProvider> {
		const url = location.trim();
		let fallback = hostOf(url) ?? url;
		if (kind === 'grpc') fallback = url.split(/[\\/]/).filter(Boolean).pop() ?? 'gRPC';
		const p = { id: crypto.randomUUID(), name: name.trim() || fallback, url, ...structuredClone(RUNTIME) } as unknown as ApiProvider;
		if (kind) p.kind = kind;
		if (target) p.target = target;
		this.providers.push(p);
		void this.refresh(p.id);
		this.#startTimer(p.id);
		await this.save();
		return this.get(p.id)!;
	}

	async rename(id: string, name: string): Promise<void> {
		const p = this.get(id);
		if (!p || name.trim() === '') return;
		p.name = name.trim();
		await this.save();
	}

	async setPollMs(id: string, pollMs: number | undefined): Promise<void> {
		const p = this.get(id);
		if (!p) return;
		if (pollMs === undefined) delete p.pollMs;
		else p.pollMs = pollMs;
		this.#startTimer(id);
		await this.save();
	}

	async remove(id: string): Promise<void> {
		if (!this.get(id)) return;
		this.#stopTimer(id);
		this.providers = this.providers.filter((p) => p.id !== id);
		await this.deps.purge(id).catch(() => {});
		await this.save();
	}

	/** Takes the files as they are now, after a pull changed them. */
	async reloadFromDisk(): Promise<void> {
		const folder = this.folder;
		if (folder === null) return;
		let rows: unknown;
		try {
			rows = await providersList(folder);
		} catch {
			return;
		}
		if (!Array.isArray(rows)) return;
		const listed = new Map<string, { stem: string; provider: ApiProvider }>();
		for (const row of rows) {
			if (!isObject(row) || typeof row.stem !== 'string') continue;
			const p = acceptProvider(row.config, row.stem);
			if (p) listed.set(p.id, { stem: row.stem, provider: p });
		}
		// Gone from memory at the first miss, a provider's history goes only at the second.
		for (const id of this.#missed) {
			if (!listed.has(id)) await this.deps.purge(id).catch(() => {});
		}
		this.#missed = new Set();
		for (const p of this.providers.filter((q) => !listed.has(q.id))) {
			this.#stopTimer(p.id);
			this.#missed.add(p.id);
		}
		this.providers = this.providers.filter((p) => listed.has(p.id));
		this.#stems = new Map([...listed].map(([id, entry]) => [id, entry.stem]));
		this.#namedAs = new Map([...listed].map(([id, entry]) => [id, entry.provider.name]));
		for (const [id, { provider }] of listed) {
			const known = this.get(id);
			if (!known) {
				this.#addLoaded(provider);
				continue;
			}
			const moved = known.url !== provider.url || known.kind !== provider.kind || known.target !== provider.target;
			known.name = provider.name;
			known.url = provider.url;
			for (const key of WRITTEN) {
				if (provider[key] === undefined) delete known[key];
				else (known as Record<string, unknown>)[key] = provider[key];
			}
			this.#startTimer(id);
			if (moved) void this.refresh(id);
		}
	}

	/** Re-fetches one provider's spec; never fails. */
	async refresh(id: string): Promise<void> {
		const p = this.get(id);
		if (!p || p.kind !== undefined) return;
		if (p.endpoints.length === 0) p.status = 'loading';
		try {
			const resolved = await resolveSpec<{ spec: Record<string, unknown>; document: unknown }>(p.url);
			const live = this.get(id);
			if (!live) return;
			const spec = resolved.spec ?? {};
			live.endpoints = Array.isArray(spec.endpoints) ? spec.endpoints : [];
			live.tags = Array.isArray(spec.tags) ? spec.tags : [];
			live.servers = Array.isArray(spec.servers) ? spec.servers : [];
			live.specWarnings = Array.isArray(spec.warnings) ? (spec.warnings as string[]) : [];
			live.document = resolved.document;
			live.error = null;
			live.fetchedAt = this.deps.now();
			live.status = isLocalLocation(live.url) ? 'file' : 'online';
			if (isLocalLocation(live.url)) await this.#stampFiles(live).catch(() => {});
		} catch (error) {
			const live = this.get(id);
			if (!live) return;
			live.status = 'offline';
			live.error = String(error);
		}
	}

	async #stampFiles(p: ApiProvider): Promise<boolean> {
		const set = await specLocalRefs<{ paths: string[]; stamp: string }>(p.url);
		p.specFiles = set.paths;
		const changed = p.stamp !== null && p.stamp !== set.stamp;
		p.stamp = set.stamp;
		return changed;
	}

	/** One poll tick: a URL provider refreshes, a local one only when its files changed. */
	async poll(id: string): Promise<void> {
		const p = this.get(id);
		if (!p) return;
		if (!isLocalLocation(p.url)) return this.refresh(id);
		try {
			if (await this.#stampFiles(p)) await this.refresh(id);
		} catch {
			// tried again at the next tick
		}
	}

	/** Every timer starts again, as after a change of the default interval. */
	restartTimers(): void {
		for (const p of this.providers) this.#startTimer(p.id);
	}

	#startTimer(id: string): void {
		this.#stopTimer(id);
		const p = this.get(id);
		if (!p) return;
		const every = p.pollMs ?? this.deps.pollMs();
		this.#timers.set(id, setInterval(() => void this.poll(id), every));
	}

	#stopTimer(id: string): void {
		clearInterval(this.#timers.get(id));
		this.#timers.delete(id);
	}
}
