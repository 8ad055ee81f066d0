// Endpoint overlays: the user's edits of spec-generated requests, kept per API provider and
// endpoint key, applied over the generated requests, recomputed after edits and written to the
// provider's overlay file.
import { overlayDelete, overlayWrite, overlaysList } from '$lib/ipc';
import { writeChecked } from '$lib/sync/stamps';
import type { Request } from '$lib/tabs/request';

export const OVERLAY_GROUPS = ['query', 'headers', 'body', 'auth', 'grpc', 'graphql', 'prerunChain', 'routeMatcher', 'settings'] as const;
type Group = (typeof OVERLAY_GROUPS)[number];

export interface EndpointExample {
	name: string;
	savedAt: number;
	status: number;
	contentType: string | null;
	body: string;
}

export interface EndpointOverlay {
	baseSignature: string;
	examples?: EndpointExample[];
	[group: string]: unknown;
}

type OverlayMap = Record<string, EndpointOverlay>;

export const MAX_EXAMPLES = 20;
export const MAX_EXAMPLE_BYTES = 262_144;
export const EDIT_DELAY_MS = 400;

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
/**
 * A deep copy of plain data. Live requests are reactive proxies of the page, which structuredClone
 * refuses, so the copy walks them itself.
 */
function copy<T>(v: T): T {
	if (Array.isArray(v)) return v.map(copy) as T;
	if (!isObject(v)) return v;
	const out: Record<string, unknown> = {};
	for (const [k, x] of Object.entries(v)) out[k] = copy(x);
	return out as T;
}

export function deepEqual(a: unknown, b: unknown): boolean {
	if (a === b) return true;
	if (Array.isArray(a) || Array.isArray(b)) {
		return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => deepEqual(x, b[i]));
	}
	if (!isObject(a) || !isObject(b)) return false;
	const keys = Object.keys(a);
	return keys.length === Object.keys(b).length && keys.every((k) => Object.hasOwn(b, k) && deepEqual(a[k], b[k]));
}

function cleanExamples(value: unknown): EndpointExample[] {
	if (!Array.isArray(value)) return [];
	const out: EndpointExample[] = [];
	for (const e of value) {
		if (!isObject(e) || typeof e.name !== 'string' || e.name === '' || typeof e.body !== 'string') continue;
		out.push({
			name: e.name,
			savedAt: typeof e.savedAt === 'number' ? e.savedAt : 0,
			status: typeof e.status === 'number' ? e.status : 0,
			contentType: typeof e.contentType === 'string' ? e.contentType : null,
			body: e.body
		});
	}
	return out.slice(0, MAX_EXAMPLES);
}

/** A file's overlays with malformed entries and examples dropped. */
export function cleanOverlays(value: unknown): OverlayMap {
	if (!isObject(value)) return {};
	const out: OverlayMap = {};
	for (const [key, entry] of Object.entries(value)) {
		if (!isObject(entry) || typeof entry.baseSignature !== 'string') continue;
		const clean = { ...entry } as EndpointOverlay;
		if ('examples' in entry) {
			const examples = cleanExamples(entry.examples);
			if (examples.length > 0) clean.examples = examples;
			else delete clean.examples;
		}
		out[key] = clean;
	}
	return out;
}

const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;

/** The groups of the edited request that differ from the base; null when none does. */
function diffGroups(base: Request, edited: Request): Record<string, unknown> | null {
	const out: Record<string, unknown> = {};
	const b = base as unknown as Record<string, unknown>;
	const e = edited as unknown as Record<string, unknown>;
	for (const group of OVERLAY_GROUPS) {
		if (group === 'query' || group === 'headers') {
			if (!deepEqual(b[group] ?? {}, e[group] ?? {})) out[group] = copy(e[group] ?? {});
		} else if (!deepEqual(b[group] ?? null, e[group] ?? null)) {
			out[group] = e[group] === undefined ? null : copy(e[group]);
		}
	}
	return Object.keys(out).length > 0 ? out : null;
}

function applyGroups(request: Request, groups: Record<string, unknown>): void {
	const r = request as unknown as Record<string, unknown>;
	for (const group of OVERLAY_GROUPS) {
		if (!Object.hasOwn(groups, group)) continue;
		if (groups[group] === null) delete r[group];
		else r[group] = copy(groups[group]);
	}
}

function restoreGroups(request: Request, base: Request): void {
	const r = request as unknown as Record<string, unknown>;
	const b = base as unknown as Record<string, unknown>;
	for (const group of OVERLAY_GROUPS) {
		if (b[group] === undefined) delete r[group];
		else r[group] = copy(b[group]);
	}
}

export interface OverlayEndpoint {
	key: string;
	request: Request;
	fingerprint: string;
}

/** What the overlays need of the file commands; replaceable in tests. */
export interface OverlayFiles {
	list(folder: string): Promise<unknown>;
	/** With `stamp`, the file as listed or last written, a file changed since is refused; answers the new stamp. */
	write(folder: string, stem: string, overlays: OverlayMap, stamp?: string): Promise<unknown>;
	remove(folder: string, stem: string): Promise<unknown>;
}

const nativeFiles: OverlayFiles = {
	list: (folder) => overlaysList(folder),
	write: (folder, stem, overlays, stamp) => overlayWrite(folder, stem, overlays, stamp),
	remove: (folder, stem) => overlayDelete(folder, stem)
};

export class EndpointOverlays {
	#overlays = new Map<string, OverlayMap>();
	#base = new Map<string, Map<string, Request>>();
	#endpoints = new Map<string, Map<string, OverlayEndpoint>>();
	#timers = new Map<string, ReturnType<typeof setTimeout>>();
	#folder: string | null = null;
	#listeners = new Set<() => void>();
	/** The stamp of each provider's overlay file as listed or last written here. */
	#stamps = new Map<string, string>();
	/** Each provider's writes, one after another, so each hands back the stamp the one before it left. */
	#writing = new Map<string, Promise<void>>();

	constructor(readonly files: OverlayFiles = nativeFiles) {}

	/** Calls `listener` after each change of the overlays or of the endpoints they apply to. */
	subscribe(listener: () => void): () => void {
		this.#listeners.add(listener);
		return () => this.#listeners.delete(listener);
	}

	#changed(): void {
		for (const listener of this.#listeners) listener();
	}

	clear(): void {
		for (const t of this.#timers.values()) clearTimeout(t);
		this.#timers.clear();
		this.#overlays.clear();
		this.#base.clear();
		this.#endpoints.clear();
		this.#stamps.clear();
		this.#writing.clear();
		this.#folder = null;
	}

	async loadForProject(_projectId: string, folder: string | null): Promise<void> {
		this.clear();
		this.#folder = folder;
		if (folder === null) return;
		let rows: unknown;
		try {
			rows = await this.files.list(folder);
		} catch {
			return;
		}
		if (!Array.isArray(rows)) return;
		for (const row of rows) {
			if (!isObject(row) || typeof row.stem !== 'string') continue;
			if (typeof row.stamp === 'string') this.#stamps.set(row.stem, row.stamp);
			const map = cleanOverlays(row.overlays);
			if (Object.keys(map).length > 0) this.#overlays.set(row.stem, map);
		}
	}

	/** Takes a provider's generated endpoints: keeps their base requests and applies the overlays. */
	buildEndpoints(providerId: string, endpoints: OverlayEndpoint[]): void {
		// An edit still waiting for its pause is taken from the requests it was made on.
		const prefix = `${providerId}::`;
		for (const [timer, handle] of this.#timers) {
			if (!timer.startsWith(prefix)) continue;
			clearTimeout(handle);
			this.#timers.delete(timer);
			this.#recompute(providerId, timer.slice(prefix.length));
		}
		const base = new Map<string, Request>();
		const live = new Map<string, OverlayEndpoint>();
		const overlays = this.#overlays.get(providerId) ?? {};
		for (const endpoint of endpoints) {
			base.set(endpoint.key, copy(endpoint.request));
			const entry = overlays[endpoint.key];
			if (entry) applyGroups(endpoint.request, entry);
			live.set(endpoint.key, endpoint);
		}
		this.#base.set(providerId, base);
		this.#endpoints.set(providerId, live);
		this.#changed();
	}

	overlayFor(providerId: string, key: string): EndpointOverlay | undefined {
		return this.#overlays.get(providerId)?.[key];
	}

	isEdited(providerId: string, key: string): boolean {
		return this.overlayFor(providerId, key) !== undefined;
	}

	overlayStale(providerId: string, key: string): boolean {
		const entry = this.overlayFor(providerId, key);
		const endpoint = this.#endpoints.get(providerId)?.get(key);
		return entry !== undefined && endpoint !== undefined && endpoint.fingerprint !== entry.baseSignature;
	}

	examplesFor(providerId: string, key: string): EndpointExample[] {
		return [...(this.overlayFor(providerId, key)?.examples ?? [])].sort((a, b) => b.savedAt - a.savedAt);
	}

	recordEndpointEdit(providerId: string, key: string): void {
		const timer = `${providerId}::${key}`;
		clearTimeout(this.#timers.get(timer));
		this.#timers.set(
			timer,
			setTimeout(() => {
				this.#timers.delete(timer);
				this.#recompute(providerId, key);
			}, EDIT_DELAY_MS)
		);
	}

	#recompute(providerId: string, key: string): void {
		const endpoint = this.#endpoints.get(providerId)?.get(key);
		const base = this.#base.get(providerId)?.get(key);
		if (!endpoint || !base) return;
		const old = this.overlayFor(providerId, key);
		const groups = diffGroups(base, endpoint.request);
		let next: EndpointOverlay | null = groups ? { ...groups, baseSignature: old?.baseSignature ?? endpoint.fingerprint } : null;
		if (old?.examples?.length) next = { ...(next ?? { baseSignature: old.baseSignature }), examples: copy(old.examples) };
		if (deepEqual(next ?? undefined, old)) return;
		this.#setEntry(providerId, key, next);
	}

	#setEntry(providerId: string, key: string, entry: EndpointOverlay | null): void {
		const map = { ...(this.#overlays.get(providerId) ?? {}) };
		if (entry) map[key] = entry;
		else delete map[key];
		this.#persist(providerId, map);
	}

	#persist(providerId: string, map: OverlayMap): void {
		if (Object.keys(map).length > 0) this.#overlays.set(providerId, map);
		else this.#overlays.delete(providerId);
		this.#changed();
		const folder = this.#folder;
		if (folder === null) return;
		const write = async () => {
			if (Object.keys(map).length === 0) {
				await this.files.remove(folder, providerId);
				this.#stamps.set(providerId, 'none');
				return;
			}
			const written = await writeChecked(`The endpoint edits of ${providerId}`, this.#stamps.get(providerId), (stamp) => this.files.write(folder, providerId, map, stamp));
			if (this.#folder === folder && written !== null) this.#stamps.set(providerId, written);
		};
		// The in-memory state already holds the change.
		const pending = this.#writing.get(providerId);
		const next: Promise<void> = (pending ? pending.then(write) : write())
			.catch(() => {})
			.finally(() => {
				if (this.#writing.get(providerId) === next) this.#writing.delete(providerId);
			});
		this.#writing.set(providerId, next);
	}

	keepEndpointEdits(providerId: string, key: string): void {
		const entry = this.overlayFor(providerId, key);
		const endpoint = this.#endpoints.get(providerId)?.get(key);
		if (!entry || !endpoint) return;
		this.#setEntry(providerId, key, { ...entry, baseSignature: endpoint.fingerprint });
	}

	resetEndpoint(providerId: string, key: string): void {
		const endpoint = this.#endpoints.get(providerId)?.get(key);
		const base = this.#base.get(providerId)?.get(key);
		if (endpoint && base) restoreGroups(endpoint.request, base);
		const entry = this.overlayFor(providerId, key);
		if (!entry) return;
		this.#setEntry(providerId, key, entry.examples?.length ? { baseSignature: entry.baseSignature, examples: entry.examples } : null);
	}

	/** Keeps a named example; the refusal's text, or null once saved. */
	saveExample(providerId: string, key: string, example: EndpointExample): string | null {
		const name = example.name.trim();
		if (name === '') return 'Give the example a name.';
		if (utf8Bytes(example.body) > MAX_EXAMPLE_BYTES)
			return `Too large to keep in a committed file (over ${MAX_EXAMPLE_BYTES / 1024} KB). Save the response to disk instead.`;
		const entry = this.overlayFor(providerId, key);
		const kept = (entry?.examples ?? []).filter((e) => e.name !== name);
		if (kept.length >= MAX_EXAMPLES) return `This endpoint already has ${MAX_EXAMPLES} examples — delete one first.`;
		const signature = entry?.baseSignature ?? this.#endpoints.get(providerId)?.get(key)?.fingerprint ?? '';
		this.#setEntry(providerId, key, { ...(entry ?? { baseSignature: signature }), examples: [...kept, { ...example, name }] });
		return null;
	}

	deleteExample(providerId: string, key: string, name: string): void {
		const entry = this.overlayFor(providerId, key);
		if (!entry) return;
		const examples = (entry.examples ?? []).filter((e) => e.name !== name);
		const next: EndpointOverlay = { ...entry };
		if (examples.length > 0) next.examples = examples;
		else delete next.examples;
		this.#setEntry(providerId, key, Object.keys(next).length > 1 ? next : null);
	}

	/** An agent's edit: applied now, not debounced; copies of the entry before and after. */
	applyEndpointEdit(providerId: string, key: string, groups: Record<string, unknown> | null) {
		const endpoint = this.#endpoints.get(providerId)?.get(key);
		if (!endpoint) throw new Error(`unknown endpoint ${key}`);
		const before = copy(this.overlayFor(providerId, key));
		if (groups) applyGroups(endpoint.request, groups);
		const timer = `${providerId}::${key}`;
		clearTimeout(this.#timers.get(timer));
		this.#timers.delete(timer);
		this.#recompute(providerId, key);
		return { before, after: copy(this.overlayFor(providerId, key)) };
	}

	restoreEndpointOverlay(providerId: string, key: string, overlay: EndpointOverlay | undefined): void {
		const endpoint = this.#endpoints.get(providerId)?.get(key);
		const base = this.#base.get(providerId)?.get(key);
		if (endpoint && base) {
			restoreGroups(endpoint.request, base);
			if (overlay) applyGroups(endpoint.request, overlay);
		}
		this.#setEntry(providerId, key, overlay ? copy(overlay) : null);
	}

	removeProvider(providerId: string): void {
		this.#base.delete(providerId);
		this.#endpoints.delete(providerId);
		this.#persist(providerId, {});
	}
}

export const endpointOverlays = new EndpointOverlays();
