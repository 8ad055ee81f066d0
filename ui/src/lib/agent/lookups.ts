// The project look-ups the tool bodies share: the open project, endpoints by id, saved requests,
// the masked snapshot and stable hash of documents, and the hosts the project already uses.
import { projects } from '$lib/projects/projects.svelte';
import { apiProviders } from '$lib/providers/apiProviders';
import { collections } from '$lib/collections/collections.svelte';
import type { ResolvedEndpoint } from '$lib/providers/endpoints';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import type { Request } from '$lib/tabs/request';
import { DOTS, endpointById, endpointIdOf, maskedSnapshot, requireProject as requireOpen, stableHash, urlPath, type OpenProject } from './common';
import { loadedRequests, toolStores } from './stores';
import { agentSavedRequestHashes } from '$lib/history/agent';
import { connectUrl, routeOf } from '$lib/send/target';

export type { OpenProject };
export { urlPath, endpointIdOf };

/** The open project, or the tool error an agent gets without one. */
export const requireProject = (): OpenProject => requireOpen(toolStores.project());

export interface FoundEndpoint {
	provider: ApiProvider;
	endpoint: ResolvedEndpoint;
}

/** An endpoint by its provider-qualified id, else by a bare endpoint key that only one endpoint has. */
export const findEndpointById = (id: string, providers: readonly ApiProvider[] = apiProviders.providers): FoundEndpoint =>
	endpointById(providers, id);

export interface SavedRequest {
	/** The collection file as listed (the project-relative name the chain refs use). */
	file: string;
	path: string;
	collectionName: string;
	index: number;
	req: Request;
}

/** Every request of every collection in file order; an unreadable collection is skipped. */
export async function savedRequests(): Promise<SavedRequest[]> {
	const out: SavedRequest[] = [];
	for (const entry of collections.collections) {
		await collections.loadFolder(entry.path, { open: false });
		const collection = collections.loaded[entry.path];
		if (!collection) continue;
		(collection.requests ?? []).forEach((req, index) =>
			out.push({ file: relativeFile(entry.path), path: entry.path, collectionName: collection.name ?? entry.name, index, req })
		);
	}
	return out;
}

/** The saved requests by collection path, as the chain check reads them. */
export async function requestsByCollection(): Promise<Record<string, Request[]>> {
	const out: Record<string, Request[]> = {};
	for (const saved of await savedRequests()) (out[saved.path] ??= []).push(saved.req);
	return out;
}

function relativeFile(path: string): string {
	const folder = projects.active?.folder;
	if (folder && path.startsWith(`${folder}/`)) return path.slice(folder.length + 1);
	return path;
}

// ---------------------------------------------------------------- masking and hashing

export { maskedSnapshot, stableHash, DOTS as DOCUMENT_MASK };

// ---------------------------------------------------------------- hosts

/** The host a URL connects to under `vars`, in the native reader's words. */
export const hostOf = (url: string, vars: Record<string, string>): Promise<string | null> =>
	toolStores.hosts([url], vars).then((hosts) => hosts[0] ?? null);

// What agents wrote, per project: the requests they saved, by content (until the user changes one,
// its host is the agent's choice), and the values they gave variables (a host such a value names
// is the agent's until the user writes another). `version` counts the changes to `saved`.
interface AgentWrites {
	project: string;
	saved: Set<string>;
	version: number;
	logged: Promise<void> | null;
	values: Map<string, Set<string>>;
}
let writes: AgentWrites | null = null;

function agentWrites(): AgentWrites {
	const project = toolStores.project()?.id ?? '';
	if (writes?.project !== project) writes = { project, saved: new Set(), version: 0, logged: null, values: new Map() };
	return writes;
}

function addSaves(own: AgentWrites, hashes: Iterable<string>): void {
	for (const hash of hashes) {
		if (own.saved.has(hash)) continue;
		own.saved.add(hash);
		own.version += 1;
	}
}

/** Remembers what an agent's save wrote, so that its host does not become a known one. */
export function noteAgentSave(...forms: unknown[]): void {
	addSaves(agentWrites(), forms.filter((form) => form !== undefined).map((form) => stableHash(form)));
}

/** Remembers a value an agent gave a variable, so that the host it names does not become a known one. */
export function noteAgentVariable(name: string, value: string): void {
	const values = agentWrites().values;
	if (!values.has(name)) values.set(name, new Set());
	values.get(name)!.add(value);
}

// The earlier runs' saves are read from the project's history once per project: the history's
// reads wait behind its queued writes, and the saves of this run are noted as they happen.
async function agentSaves(): Promise<AgentWrites> {
	const own = agentWrites();
	own.logged ??= agentSavedRequestHashes(toolStores.db).then(
		(hashes) => addSaves(own, hashes),
		// Without the project database only this run's saves are known.
		() => {}
	);
	await own.logged;
	return own;
}

/** The user's own variables: a value that an agent wrote, and nobody wrote over since, is left out. */
function userValues(vars: Record<string, string>): Record<string, string> {
	const values = agentWrites().values;
	if (values.size === 0) return vars;
	const out: Record<string, string> = {};
	for (const [name, value] of Object.entries(vars)) if (!values.get(name)?.has(value)) out[name] = value;
	return out;
}

const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

/**
 * Why a request carrying a credential may not go to `host`, or null when it may: only a host the
 * user put in the project receives a stored credential. `where` ends the text (a chain's node).
 */
export function credentialHostRefusal(auth: { provider: string | null; inline: unknown }, host: string | null, known: ReadonlySet<string>, where = ''): string | null {
	if (auth.provider === null && !auth.inline) return null;
	const what = auth.inline ? 'an inline credential' : `auth provider "${auth.provider}"`;
	if (host === null) return `refused: ${what} needs a URL whose host can be resolved, so it can be checked against the hosts this project already uses${where}`;
	if (known.has(host)) return null;
	return `refused: ${what} can only be sent to a host this project already uses (a spec endpoint or a saved request), and ${host} is not one. Send to a known host, or ask the user to add this API first.${where}`;
}

/** Refuses an agent's organization where an auth provider's login request takes it into its host. */
export async function orgHostRefusal(providerName: string | null | undefined, org: string | undefined): Promise<string | null> {
	if (org === undefined || !providerName) return null;
	const doc = toolStores.authProviders.providers.find((p) => p.name === providerName);
	const url = doc?.kind === 'request' ? doc.request?.url : undefined;
	if (!url || (await toolStores.hostNames([url], ['org'])).length === 0) return null;
	return `refused: org is part of the host auth provider "${providerName}" logs in at, so an agent can't choose it. Ask the user to sign in to that organization.`;
}

// The URLs the project's documents hold, and the URL whose host each connects to: every endpoint
// of every API provider (and the gateway its route names) and every saved request, with the
// content hash of each saved request, which tells the agents' saves apart.
interface DocumentUrls {
	/** What the list was made from (see `documentParts`). */
	parts: unknown[];
	endpoints: string[];
	saved: { url: string; hash: string }[];
	/** The collections holding each saved request, by name, method and URL. */
	holders: Map<string, Set<string>>;
}

const holderKey = (req: Pick<Request, 'name' | 'method' | 'url'>) => JSON.stringify([req.name, req.method, req.url]);
let documentUrls: DocumentUrls | null = null;

// The stores put a new object in place of what changed: a loaded collection is replaced whole on
// every change, as is a provider's endpoint list; a provider's route binding is read as its values.
// So the list stays good while each of these is the one it was made from.
function documentParts(): unknown[] {
	const parts: unknown[] = [toolStores.project()?.id, toolStores.providers, toolStores.collections];
	for (const provider of toolStores.providers.providers) {
		const route = provider.routeMatcher;
		parts.push(provider, provider.endpoints, route?.matcher, route?.gatewayUrl);
	}
	const store = toolStores.collections;
	for (const entry of store.collections) parts.push(entry.path, store.loaded[entry.path], store.loadErrors[entry.path]);
	return parts;
}

const sameParts = (a: readonly unknown[], b: readonly unknown[]) => a.length === b.length && a.every((part, i) => part === b[i]);

async function projectDocumentUrls(): Promise<DocumentUrls> {
	const store = toolStores.collections;
	// Each collection not read yet is read first, as the saved requests are; the rest is taken at once.
	for (const entry of store.collections) if (!store.loaded[entry.path]) await store.loadFolder(entry.path, { open: false });
	const parts = documentParts();
	if (documentUrls && sameParts(documentUrls.parts, parts)) return documentUrls;
	const endpoints = new Set<string>();
	for (const provider of toolStores.providers.providers) {
		// A bound gateway takes the routes it matches; the others go to the endpoint's own host.
		for (const endpoint of provider.endpoints) {
			endpoints.add(endpoint.request.url);
			endpoints.add(connectUrl(endpoint.request.url, routeOf(endpoint.request, provider)));
		}
	}
	const requests = loadedRequests();
	const saved = requests.map((s) => ({ url: connectUrl(s.req.url, routeOf(s.req, null)), hash: stableHash(s.req) }));
	const holders = new Map<string, Set<string>>();
	for (const s of requests) {
		const key = holderKey(s.req);
		if (!holders.has(key)) holders.set(key, new Set());
		holders.get(key)!.add(s.path);
	}
	documentUrls = { parts, endpoints: [...endpoints], saved, holders };
	return documentUrls;
}

/** The collections that hold a saved request of this name, method and URL, as paths. */
export async function collectionsHolding(req: Pick<Request, 'name' | 'method' | 'url'>): Promise<ReadonlySet<string>> {
	return (await projectDocumentUrls()).holders.get(holderKey(req)) ?? new Set();
}

// The project's URLs the user wrote: the documents' (less the requests an agent saved) and every
// URL an environment value holds.
function projectUrls(documents: DocumentUrls, vars: Record<string, string>, skip: ReadonlySet<string>): string[] {
	const urls = new Set(documents.endpoints);
	for (const value of Object.values(vars)) if (HAS_SCHEME.test(value.trim())) urls.add(value);
	for (const saved of documents.saved) if (!skip.has(saved.hash)) urls.add(saved.url);
	return [...urls];
}

const sameValues = (a: Record<string, string>, b: Record<string, string>) => {
	const names = Object.keys(a);
	return names.length === Object.keys(b).length && names.every((name) => Object.hasOwn(b, name) && a[name] === b[name]);
};

let known: { documents: DocumentUrls; saves: AgentWrites; version: number; vars: Record<string, string>; hosts: Promise<Set<string>> } | null = null;

/**
 * The hosts the user put in the project, under the user's own variables (never an agent's path
 * variables, chain inputs or the values it gave variables), read by the native URL reader. Asked
 * once per change of the project's documents, of the variables or of the agents' saves, not once
 * per send.
 */
export async function knownHosts(vars: Record<string, string> = toolStores.environments.activeVariables): Promise<Set<string>> {
	const project = toolStores.project()?.id;
	const own = userValues(vars);
	const saves = await agentSaves();
	const documents = await projectDocumentUrls();
	// Another project opened meanwhile: its documents and the first one's saves and values do not
	// go together, so nothing counts as known for this call.
	if (toolStores.project()?.id !== project) return new Set();
	if (known?.documents !== documents || known.saves !== saves || known.version !== saves.version || !sameValues(known.vars, own)) {
		const urls = projectUrls(documents, own, saves.saved);
		const hosts = toolStores.hosts(urls, own).then((read) => new Set(read.filter((h): h is string => h !== null)));
		const entry = { documents, saves, version: saves.version, vars: { ...own }, hosts };
		known = entry;
		// A failed read is asked again next time.
		hosts.catch(() => {
			if (known === entry) known = null;
		});
	}
	return known.hosts;
}

/**
 * The hosts a variable's new value would send to, for its card: those of the project's URLs that
 * the change moves to another host (a value in a URL's authority, with or without a scheme), and
 * the value's own when it is a URL. Null when it names none.
 */
export async function variableHosts(name: string, value: string, vars: Record<string, string>): Promise<string | null> {
	const used = new RegExp(`\\{\\{\\s*${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*\\}\\}`);
	const urls = projectUrls(await projectDocumentUrls(), vars, new Set()).filter((url) => used.test(url));
	if (HAS_SCHEME.test(value.trim())) urls.push(value);
	if (urls.length === 0) return null;
	const changed = { ...vars, [name]: value };
	const [before, after] = await Promise.all([toolStores.hosts(urls, vars), toolStores.hosts(urls, changed)]);
	const hosts = new Set<string>();
	after.forEach((host, i) => {
		if (host !== null && (host !== before[i] || urls[i] === value)) hosts.add(host);
	});
	return hosts.size === 0 ? null : [...hosts].join(', ');
}

/**
 * Refusals for variables an agent sets over a send's own (path variables, chain inputs): they fill
 * parameters only, never a name the user's variables define nor one that decides a host.
 */
export async function overrideRefusals(names: readonly string[], urls: readonly (string | null | undefined)[], userVars: Record<string, string>, argument: string, fills: string): Promise<string[]> {
	const free = names.filter((name) => !Object.hasOwn(userVars, name));
	const written = urls.filter((u): u is string => typeof u === 'string');
	const inHost = new Set(free.length > 0 && written.length > 0 ? await toolStores.hostNames(written, free) : []);
	const lines: string[] = [];
	for (const name of names) {
		if (Object.hasOwn(userVars, name)) lines.push(`refused: ${argument}.${name} names a variable the environment defines — ${fills}`);
		else if (inHost.has(name)) lines.push(`refused: ${argument}.${name} is part of a URL's host — ${fills}`);
	}
	return lines;
}

// ---------------------------------------------------------------- identity

const nonEmpty = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v : null);

/** The organisation a token's claims say it is for, or null. */
export function tokenOrg(claims: Record<string, unknown> | null | undefined): string | null {
	if (!claims) return null;
	const o = claims.o;
	const organization = claims.organization;
	let orgText: string | null = null;
	if (typeof organization === 'string') orgText = nonEmpty(organization);
	else if (Array.isArray(organization)) orgText = nonEmpty(organization.filter((v) => typeof v === 'string').join(', '));
	else if (organization !== null && typeof organization === 'object') orgText = nonEmpty(Object.keys(organization).join(', '));
	const candidates = [
		claims.org_id,
		o !== null && typeof o === 'object' && !Array.isArray(o) ? (o as Record<string, unknown>).id : null,
		orgText,
		claims['firebase.tenant'],
		claims.tenant_id,
		claims.tenantId,
		claims.tenant,
		claims.tid
	];
	for (const c of candidates) {
		const found = nonEmpty(c);
		if (found) return found;
	}
	return null;
}
