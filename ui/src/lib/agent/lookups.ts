// The project look-ups the tool bodies share: the open project, endpoints by id, saved requests,
// the masked snapshot and stable hash of documents, and the hosts the project already uses.
import { projects } from '$lib/projects/projects.svelte';
import { apiProviders } from '$lib/providers/apiProviders';
import { collections } from '$lib/collections/collections.svelte';
import { environments } from '$lib/env/environments.svelte';
import { endpointKey, type ResolvedEndpoint } from '$lib/providers/endpoints';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import { cyrb53, scanValue } from '$lib/secrets/scanner';
import type { Request } from '$lib/tabs/request';
import { ToolError } from './errors';
import { NO_PROJECT } from './sessionTools';

export interface OpenProject {
	id: string;
	folder: string | null;
}

export function requireProject(): OpenProject {
	const project = projects.active;
	if (!project) throw new ToolError(NO_PROJECT);
	return { id: project.id, folder: project.folder ?? null };
}

/** The URL without scheme, authority and query, always with a leading "/". */
export function urlPath(url: string): string {
	const rest = url.replace(/^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/]*/, '').split('?')[0]!;
	return rest.startsWith('/') ? rest : `/${rest}`;
}

export const endpointIdOf = (provider: Pick<ApiProvider, 'id'>, endpoint: ResolvedEndpoint) => `${provider.id}:${endpointKey(endpoint)}`;

export interface FoundEndpoint {
	provider: ApiProvider;
	endpoint: ResolvedEndpoint;
}

/** An endpoint by its provider-qualified id, else by a bare endpoint key that only one endpoint has. */
export function findEndpointById(id: string, providers: readonly ApiProvider[] = apiProviders.providers): FoundEndpoint {
	const byKey: FoundEndpoint[] = [];
	for (const provider of providers) {
		for (const endpoint of provider.endpoints) {
			const key = endpointKey(endpoint);
			if (`${provider.id}:${key}` === id) return { provider, endpoint };
			if (key === id) byKey.push({ provider, endpoint });
		}
	}
	if (byKey.length === 1) return byKey[0]!;
	if (byKey.length > 1) throw new ToolError(`endpoint id "${id}" is ambiguous — use the "<provider>:<id>" form from list_endpoints`);
	throw new ToolError(`unknown endpoint id: ${id}`);
}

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

export const DOCUMENT_MASK = '••••';
const MASKED_MEMBERS = new Set([
	'authorization', 'proxy-authorization', 'cookie', 'set-cookie', 'x-api-key', 'apikey', 'api-key', 'api_key', 'token',
	'accesstoken', 'access-token', 'access_token', 'refreshtoken', 'refresh-token', 'refresh_token', 'secret', 'clientsecret',
	'client-secret', 'client_secret', 'password'
]);
const WHOLE_REFERENCE = /^\{\{[^{}]+\}\}$/;
const SCHEME = /^(Bearer|Basic|Digest|Token)\s/i;

/** A copy of a document that is safe to show or log. */
export function maskedSnapshot<T>(value: T): T {
	if (value === undefined) return value;
	const copy = JSON.parse(JSON.stringify(value)) as unknown;
	const members = (node: unknown, depth: number): unknown => {
		if (depth > 32) return '…';
		if (Array.isArray(node)) return node.map((item) => members(item, depth + 1));
		if (node === null || typeof node !== 'object') return node;
		const out: Record<string, unknown> = {};
		for (const [key, child] of Object.entries(node)) {
			if (typeof child === 'string' && child !== '' && MASKED_MEMBERS.has(key.toLowerCase()) && !WHOLE_REFERENCE.test(child.trim())) {
				const scheme = SCHEME.exec(child);
				out[key] = scheme ? `${scheme[1]} ${DOCUMENT_MASK}` : DOCUMENT_MASK;
			} else out[key] = members(child, depth + 1);
		}
		return out;
	};
	const leaves = (node: unknown, depth: number, path: string, key: string): unknown => {
		if (typeof node === 'string') {
			if (node === DOCUMENT_MASK || node.endsWith(` ${DOCUMENT_MASK}`) || WHOLE_REFERENCE.test(node.trim())) return node;
			return scanValue(path, key, node).length > 0 ? DOCUMENT_MASK : node;
		}
		if (depth >= 12 || node === null || typeof node !== 'object') return node;
		if (Array.isArray(node)) return node.map((item, i) => leaves(item, depth + 1, `${path}[${i}]`, key));
		return Object.fromEntries(Object.entries(node).map(([k, v]) => [k, leaves(v, depth + 1, path ? `${path}.${k}` : k, k)]));
	};
	return leaves(members(copy, 0), 0, '', '') as T;
}

function canonical(value: unknown): string {
	if (value === undefined || value === null) return 'null';
	if (Array.isArray(value)) return `[${value.map((v) => (v === undefined ? 'null' : canonical(v))).join(',')}]`;
	if (typeof value === 'object') {
		const keys = Object.keys(value as object)
			.filter((k) => (value as Record<string, unknown>)[k] !== undefined)
			.sort();
		return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical((value as Record<string, unknown>)[k])}`).join(',')}}`;
	}
	return JSON.stringify(value);
}

/** Equality of saved content as a short text. */
export const stableHash = (value: unknown) => `v2-${cyrb53(`v2\n${canonical(value)}`).toString(36).padStart(11, '0')}`;

// ---------------------------------------------------------------- hosts

const substitute = (text: string, vars: Record<string, string>) =>
	text.replace(/\{\{\s*([^{}\s]+)\s*\}\}/g, (whole, name: string) => (Object.hasOwn(vars, name) ? vars[name]! : whole));

/** The lower-cased host with port a URL goes to, or null when it cannot be worked out. */
export function hostOf(url: string, vars: Record<string, string>): string | null {
	const text = substitute(url.trim(), vars);
	const withScheme = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(text) ? text : `http://${text}`;
	const authority = withScheme.replace(/^[A-Za-z][A-Za-z0-9+.-]*:\/\//, '').split(/[/?#]/)[0]!;
	if (withScheme.slice(0, withScheme.indexOf('://') + 3 + authority.length).includes('{{')) return null;
	try {
		const host = new URL(withScheme).host.toLowerCase();
		return host === '' ? null : host;
	} catch {
		return null;
	}
}

/** The hosts of every endpoint and every saved request, with the active variables. */
export async function knownHosts(vars: Record<string, string> = environments.activeVariables): Promise<Set<string>> {
	const hosts = new Set<string>();
	const add = (url: string | undefined) => {
		const host = url ? hostOf(url, vars) : null;
		if (host) hosts.add(host);
	};
	for (const provider of apiProviders.providers) for (const endpoint of provider.endpoints) add(endpoint.request.url);
	for (const saved of await savedRequests()) add(saved.req.url);
	return hosts;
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
