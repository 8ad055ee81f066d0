// The project look-ups the tool bodies share: the open project, endpoints by id, saved requests,
// the masked snapshot and stable hash of documents, and the hosts the project already uses.
import { projects } from '$lib/projects/projects.svelte';
import { apiProviders } from '$lib/providers/apiProviders';
import { collections } from '$lib/collections/collections.svelte';
import { environments } from '$lib/env/environments.svelte';
import type { ResolvedEndpoint } from '$lib/providers/endpoints';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import type { Request } from '$lib/tabs/request';
import { DOTS, endpointById, endpointIdOf, maskedSnapshot, requireProject as requireOpen, stableHash, urlPath, type OpenProject } from './common';
import { toolStores } from './stores';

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
