// The open project's API providers: their files (or settings.json entry without a folder), their
// runtime state, refreshes and poll timers.
import { diffSchemas, providerDelete, providersList, providerWrite, resolveSpec, resolveSpecDocument, schemaOfDocument, specLocalRefs, storeFiles, type KeyValueFile } from '$lib/ipc';
import { EndpointOverlays, type OverlayEndpoint } from '$lib/send/overlays';
import { endpointKey, endpointSignature, type EndpointGroupBy, type ResolvedEndpoint } from './endpoints';
import { probeProvider } from './probeEndpoints';
import { breakingNotice, isSchema, SpecWatcher, type ChangeLogEntry, type PendingChange, type SchemaDiffView, type SpecWatchPort, type WatchState } from './specChanges';

export type ApiProviderKind = 'grpc' | 'grpcReflection' | 'graphql' | 'mcp';
export type ProviderStatus = 'idle' | 'loading' | 'online' | 'file' | 'offline';

export interface ApiProvider {
	id: string;
	name: string;
	url: string;
	kind?: ApiProviderKind;
	target?: string;
	pollMs?: number;
	groupBy?: EndpointGroupBy;
	auth?: ProviderAuth;
	routeMatcher?: { matcher: string; upstream?: string; gatewayUrl?: string };
	settings?: Record<string, unknown>;
	mock?: Record<string, unknown>;
	publish?: Record<string, unknown>;
	status: ProviderStatus;
	error: string | null;
	endpoints: ResolvedEndpoint[];
	tags: unknown[];
	servers: unknown[];
	document: unknown;
	specWarnings: string[];
	fetchedAt: number | null;
	specFiles: string[];
	stamp: string | null;
	version: number | null;
	/** The endpoint changes pending since the acknowledged baseline. */
	changes: PendingChange[];
	/** The classified diff of the acknowledged schema against the latest poll; null until both exist. */
	schemaDiff: SchemaDiffView | null;
	changeLog: ChangeLogEntry[];
	reviewedAt: number | null;
	pollId: string | null;
	[key: string]: unknown;
}

export interface ProviderAuthRule {
	match: string;
	none?: true;
	provider?: string;
	sender?: string;
}

export interface ProviderAuth {
	provider: string;
	defaultSender?: string;
	rules: ProviderAuthRule[];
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
	version: null,
	changes: [],
	schemaDiff: null,
	changeLog: [],
	reviewedAt: null,
	pollId: null
};

const errorMessage = (e: unknown) => (e instanceof Error ? e.message : String(e));

function setOrDelete<K extends keyof ApiProvider>(p: ApiProvider, key: K, value: ApiProvider[K] | undefined): void {
	if (value === undefined) delete p[key];
	else p[key] = value;
}

/** Rules with a trimmed, non-empty match; a "none" rule carries nothing else. */
function cleanAuth(auth: ProviderAuth): ProviderAuth {
	const rules: ProviderAuthRule[] = [];
	for (const rule of auth.rules ?? []) {
		const match = rule.match.trim();
		if (match === '') continue;
		if (rule.none) rules.push({ match, none: true });
		else rules.push({ match, ...(rule.provider ? { provider: rule.provider } : {}), ...(rule.sender ? { sender: rule.sender } : {}) });
	}
	return { provider: auth.provider, ...(auth.defaultSender ? { defaultSender: auth.defaultSender } : {}), rules };
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const providersKey = (projectId: string) => `apiProviders:${projectId}`;
const documentText = (p: ApiProvider) => JSON.stringify(providerDocument(p));

export const isLocalLocation = (location: string) => !/^https?:\/\//i.test(location.trim());

const withoutTrailingSlash = (folder: string) => folder.replace(/\/+$/, '');

/** A file inside the project folder as a path relative to it, so the provider file travels with the project. */
export function projectRelative(path: string, folder: string | null): string {
	if (folder === null || !isLocalLocation(path)) return path;
	const root = `${withoutTrailingSlash(folder)}/`;
	return path.startsWith(root) && path.length > root.length ? path.slice(root.length) : path;
}

/** Where a location is read from: a relative file path lies in the project folder. */
export function readLocation(location: string, folder: string | null): string {
	if (folder === null || !isLocalLocation(location) || location.trim().startsWith('/')) return location;
	return `${withoutTrailingSlash(folder)}/${location.trim().replace(/^\.\//, '')}`;
}

/** The `info.title` of an OpenAPI document, when it has a text one. */
function titleOf(document: unknown): string | null {
	const info = isObject(document) ? document.info : undefined;
	const title = isObject(info) ? info.title : undefined;
	return typeof title === 'string' && title.trim() !== '' ? title.trim() : null;
}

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
	overlays: Pick<EndpointOverlays, 'buildEndpoints' | 'removeProvider'>;
	specs: SpecRecords;
	/** The baselines, review state and change log the spec-change tracking keeps. */
	watch: SpecWatchPort;
	/** A poll found breaking changes. */
	notify: (notice: { title: string; body: string }) => void;
}

/** The spec cache and version history of the project's database. */
export interface SpecRecords {
	cache(providerId: string, url: string, document: unknown): Promise<void>;
	cached(providerId: string, url: string): Promise<{ document: unknown } | null>;
	latestVersion(providerId: string): Promise<{ version: number; endpoints: unknown[] } | null>;
	addVersion(providerId: string, version: number, endpoints: unknown[]): Promise<void>;
}

const noSpecRecords: SpecRecords = {
	cache: async () => {},
	cached: async () => null,
	latestVersion: async () => null,
	addVersion: async () => {}
};

// Without a database the baselines live only as long as the store.
const noSpecWatch: SpecWatchPort = {
	loadAck: async () => undefined,
	saveAck: async () => {},
	loadAckSchema: async () => undefined,
	saveAckSchema: async () => {},
	loadReview: async () => null,
	saveReview: async () => {},
	appendLog: async () => {},
	latestChanges: async () => [],
	diffSchemas: (before, after) => diffSchemas(before, after)
};

/** What makes two endpoint lists the same version: each endpoint's key and signature. */
const versionShape = (endpoints: unknown[]) =>
	(endpoints as ResolvedEndpoint[])
		.map((e) => `${endpointKey(e)} ${endpointSignature(e)}`)
		.sort()
		.join('\n');

export class ApiProviderStore {
	providers = $state<ApiProvider[]>([]);
	folder: string | null = null;
	projectId: string | null = null;
	#stems = new Map<string, string>();
	#namedAs = new Map<string, string>();
	#timers = new Map<string, ReturnType<typeof setInterval>>();
	#missed = new Set<string>();
	/** Each provider's document as last read or written here: a save writes only those that differ. */
	#known = new Map<string, string>();
	/** The locations of file providers added without a name, named by their title when first read. */
	#titled = new Set<string>();
	/** After each successful refresh of an OpenAPI provider, with the document as fetched. */
	onRefreshed: (id: string, document: unknown) => void = () => {};
	/** Told of a provider's new name, so what shows the old one can follow. */
	onRenamed: (id: string, name: string) => void = () => {};
	readonly deps: ProviderStoreDeps;
	readonly #watcher: SpecWatcher;

	constructor(deps: Partial<ProviderStoreDeps> = {}) {
		this.deps = {
			file: storeFiles.settings,
			pollMs: () => 10000,
			purge: async () => {},
			documentsChanged: () => {},
			scanOnSave: () => {},
			now: () => Date.now(),
			overlays: new EndpointOverlays(),
			specs: noSpecRecords,
			watch: noSpecWatch,
			notify: () => {},
			...deps
		};
		this.#watcher = new SpecWatcher(this.deps.watch, () => this.deps.now());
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
		this.#watcher.clear();
		this.providers = [];
		this.#stems = new Map();
		this.#namedAs = new Map();
		this.#missed.clear();
		this.#known = new Map();
		this.#titled.clear();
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
				if (p) {
					this.#known.set(p.id, documentText(p));
					this.#addLoaded(p);
				}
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
			this.#known.set(p.id, documentText(p));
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

	/**
	 * Writes the providers changed here: changed and new files first, then the stems no provider
	 * has any more, one call at a time. A provider this window did not change is not written, so
	 * another window's edit of it is not overwritten by a stale copy.
	 */
	async #save(): Promise<void> {
		const texts = new Map(this.providers.map((p) => [p.id, documentText(p)]));
		if (this.folder === null) {
			if (this.projectId !== null && (await this.#saveListed(this.projectId, texts))) this.#known = texts;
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
			for (const p of this.providers) {
				const stem = stems.get(p.id)!;
				if (this.#known.get(p.id) === texts.get(p.id) && this.#stems.get(p.id) === stem) continue;
				await providerWrite(folder, stem, providerDocument(p));
			}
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
		this.#known = texts;
		this.deps.documentsChanged();
	}

	/** A project without a folder: the stored list with this window's changes applied, in its order. */
	async #saveListed(projectId: string, texts: Map<string, string>): Promise<boolean> {
		try {
			const stored = await this.deps.file.get<unknown[]>(providersKey(projectId));
			const ids = new Set(texts.keys());
			const docs = (Array.isArray(stored) ? stored : []).flatMap((doc) => {
				const id = isObject(doc) && typeof doc.id === 'string' ? doc.id : null;
				if (id === null || !this.#known.has(id) || ids.has(id)) return [doc];
				return []; // removed here
			});
			for (const p of this.providers) {
				if (this.#known.get(p.id) === texts.get(p.id)) continue;
				const at = docs.findIndex((d) => isObject(d) && d.id === p.id);
				if (at >= 0) docs[at] = providerDocument(p);
				else docs.push(providerDocument(p));
			}
			await this.deps.file.set(providersKey(projectId), docs);
			return true;
		} catch {
			return false;
		}
	}

	async add(location: string, name = '', kind?: ApiProviderKind, target?: string): Promise<ApiProvider> {
		const openApiFile = kind === undefined && isLocalLocation(location);
		const url = openApiFile ? projectRelative(location.trim(), this.folder) : location.trim();
		let fallback = hostOf(url) ?? url;
		if (kind === 'grpc' || openApiFile) fallback = url.split(/[\\/]/).filter(Boolean).pop() ?? 'gRPC';
		// An OpenAPI document, by file or by URL, is named by its title once it is read; the host or
		// the file name stands until then, and stays when the document has no title.
		if (kind === undefined && name.trim() === '') this.#titled.add(url);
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
		this.onRenamed(id, p.name);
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
		this.#watcher.forget(id);
		this.deps.overlays.removeProvider(id);
		await this.deps.purge(id).catch(() => {});
		await this.save();
	}

	async #change(id: string, apply: (p: ApiProvider) => void): Promise<void> {
		const p = this.get(id);
		if (!p) return;
		apply(p);
		await this.save();
	}

	setGroupBy(id: string, groupBy: EndpointGroupBy | undefined): Promise<void> {
		return this.#change(id, (p) => setOrDelete(p, 'groupBy', groupBy));
	}

	/** The whole binding; one without a provider removes it. */
	setAuth(id: string, auth: ProviderAuth | undefined): Promise<void> {
		return this.#change(id, (p) => setOrDelete(p, 'auth', auth?.provider ? cleanAuth(auth) : undefined));
	}

	/** The default auth provider, keeping the binding's sender and rules. */
	setDefaultAuth(id: string, provider: string | null): Promise<void> {
		const p = this.get(id);
		return this.setAuth(id, provider ? { ...(p?.auth ?? { rules: [] }), provider } : undefined);
	}

	setSendSettings(id: string, sendSettings: Record<string, unknown> | undefined): Promise<void> {
		const kept = sendSettings && Object.keys(sendSettings).length > 0 ? sendSettings : undefined;
		return this.#change(id, (p) => setOrDelete(p, 'settings', kept));
	}

	setMockOptions(id: string, mock: Record<string, unknown> | undefined): Promise<void> {
		return this.#change(id, (p) => setOrDelete(p, 'mock', mock));
	}

	setPublishOptions(id: string, publish: Record<string, unknown> & { enabled?: boolean }): Promise<void> {
		return this.#change(id, (p) => setOrDelete(p, 'publish', publish.enabled === true ? publish : undefined));
	}

	setRouteMatcher(id: string, routeMatcher: ApiProvider['routeMatcher'] | undefined): Promise<void> {
		return this.#change(id, (p) => setOrDelete(p, 'routeMatcher', routeMatcher?.matcher ? routeMatcher : undefined));
	}

	/** After an auth provider got a new name (`to`) or was deleted (`to` null). */
	reconcileAuthProvider(from: string, to: string | null): Promise<void> {
		return this.#reconcile('auth', 'provider', from, to);
	}

	/** After a route matcher got a new name (`to`) or was deleted (`to` null). */
	reconcileRouteMatcher(from: string, to: string | null): Promise<void> {
		return this.#reconcile('routeMatcher', 'matcher', from, to);
	}

	async #reconcile(key: 'auth' | 'routeMatcher', field: string, from: string, to: string | null): Promise<void> {
		let changed = false;
		for (const p of this.providers) {
			const holder = p[key] as Record<string, unknown> | undefined;
			if (holder?.[field] !== from) continue;
			changed = true;
			if (to === null) delete p[key];
			else holder[field] = to;
		}
		if (changed) await this.save();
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
		this.#known = new Map([...listed].map(([id, entry]) => [id, documentText(entry.provider)]));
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
		if (!p) return;
		if (p.kind !== undefined) return this.#refreshProbe(p.id, p.kind);
		if (p.endpoints.length === 0) p.status = 'loading';
		const url = p.url;
		try {
			const resolved = await resolveSpec<{ spec: Record<string, unknown>; document: unknown }>(
				readLocation(url, this.folder),
				this.folder
			);
			const live = this.get(id);
			if (!live) return;
			const spec = resolved.spec ?? {};
			this.#takeSpec(live, spec);
			live.specWarnings = Array.isArray(spec.warnings) ? (spec.warnings as string[]) : [];
			live.document = resolved.document;
			live.error = null;
			live.fetchedAt = this.deps.now();
			live.status = isLocalLocation(live.url) ? 'file' : 'online';
			await this.deps.specs.cache(id, url, resolved.document).catch(() => {});
			await this.#recordVersion(live);
			if (isLocalLocation(live.url)) await this.#stampFiles(live).catch(() => {});
			const title = this.#titled.delete(url) ? titleOf(resolved.document) : null;
			if (title !== null && live.url === url) await this.rename(id, title);
			await this.#track(live, await schemaOfDocument(resolved.document, url).catch(() => null));
			this.onRefreshed(id, resolved.document);
		} catch (error) {
			const live = this.get(id);
			if (!live) return;
			live.status = 'offline';
			live.error = errorMessage(error);
			if (live.endpoints.length === 0) await this.#fromCache(live, url);
		}
	}

	/** A provider of another kind: its server is asked (or its .proto read) for the operations. */
	async #refreshProbe(id: string, kind: ApiProviderKind): Promise<void> {
		const p = this.get(id);
		if (!p) return;
		if (p.endpoints.length === 0) p.status = 'loading';
		try {
			const probed = await probeProvider(kind, p.url, p.target, {
				workspaceDir: this.folder,
				projectId: this.projectId,
				protoPath: readLocation(p.url, this.folder),
				name: p.name
			});
			const live = this.get(id);
			if (!live || live.kind !== kind) return;
			this.#takeSpec(live, { endpoints: probed.endpoints });
			live.document = probed.document;
			live.specWarnings = [];
			live.error = null;
			live.fetchedAt = this.deps.now();
			live.status = probed.fromFile ? 'file' : 'online';
			await this.#recordVersion(live);
			await this.#track(live, probed.schema);
		} catch (error) {
			const live = this.get(id);
			if (!live) return;
			live.status = 'offline';
			live.error = errorMessage(error);
		}
	}

	/** Compares a successful refresh with the baselines; never fails, so never marks the provider offline. */
	async #track(p: ApiProvider, schema: unknown): Promise<void> {
		try {
			const state = await this.#watcher.observe(p.id, p.endpoints, isSchema(schema) ? schema : null);
			if (this.get(p.id) !== p) return;
			this.#applyWatch(p, state);
			if (state.newBreaking.length > 0) this.deps.notify(breakingNotice(p.name, state.newBreaking));
		} catch {
			// the next refresh compares again
		}
	}

	#applyWatch(p: ApiProvider, state: WatchState): void {
		p.changes = state.changes;
		p.schemaDiff = state.schemaDiff;
		p.changeLog = state.changeLog;
		p.reviewedAt = state.reviewedAt;
		p.pollId = state.pollId;
	}

	/**
	 * Makes one of the recent polls (the latest when the id is not one of them) the acknowledged
	 * baseline; what a later poll brought stays pending. The change log keeps every record.
	 */
	async acknowledge(id: string, pollId: string | null): Promise<void> {
		const p = this.get(id);
		if (!p) return;
		try {
			const state = await this.#watcher.acknowledge(id, pollId, p.endpoints);
			if (state && this.get(id) === p) this.#applyWatch(p, state);
		} catch {
			// nothing was acknowledged
		}
	}

	/** Endpoints, tags and servers of a resolved spec, with the user's overlays applied. */
	#takeSpec(p: ApiProvider, spec: Record<string, unknown>): void {
		p.endpoints = (Array.isArray(spec.endpoints) ? spec.endpoints : []) as ResolvedEndpoint[];
		// The overlays hold the requests as the page holds them, so that the form's edits reach them.
		const live: OverlayEndpoint[] = p.endpoints.map((e) => ({ key: endpointKey(e), request: e.request, fingerprint: endpointSignature(e) }));
		this.deps.overlays.buildEndpoints(p.id, live);
		p.tags = Array.isArray(spec.tags) ? spec.tags : [];
		p.servers = Array.isArray(spec.servers) ? spec.servers : [];
	}

	/** An unreachable provider without endpoints shows the spec it had last time. */
	async #fromCache(p: ApiProvider, url: string): Promise<void> {
		try {
			const cached = await this.deps.specs.cached(p.id, url);
			if (!cached || this.get(p.id) !== p) return;
			const spec = await resolveSpecDocument<Record<string, unknown>>(cached.document);
			this.#takeSpec(p, spec);
			p.document = cached.document;
		} catch {
			// nothing cached that still resolves
		}
	}

	async #recordVersion(p: ApiProvider): Promise<void> {
		try {
			const latest = await this.deps.specs.latestVersion(p.id);
			if (latest && versionShape(latest.endpoints) === versionShape(p.endpoints)) {
				p.version = latest.version;
				return;
			}
			const version = (latest?.version ?? 0) + 1;
			await this.deps.specs.addVersion(p.id, version, $state.snapshot(p.endpoints));
			p.version = version;
		} catch {
			// the next refresh tries again
		}
	}

	async #stampFiles(p: ApiProvider): Promise<boolean> {
		const set = await specLocalRefs<{ paths: string[]; stamp: string }>(readLocation(p.url, this.folder), this.folder);
		p.specFiles = set.paths;
		const changed = p.stamp !== null && p.stamp !== set.stamp;
		p.stamp = set.stamp;
		return changed;
	}

	/** One poll tick: a URL provider or a server refreshes, a local document only when its files changed. */
	async poll(id: string): Promise<void> {
		const p = this.get(id);
		if (!p) return;
		if (p.kind !== undefined || !isLocalLocation(p.url)) return this.refresh(id);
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
