// What the provider tabs derive: the poll choices, a server as an environment, and the version
// history's endpoint differences.
import { endpointKey, endpointSignature, endpointTitle, type ResolvedEndpoint } from './endpoints';

/** Poll intervals offered for one provider; undefined follows the page setting. */
export const POLL_CHOICES: (number | undefined)[] = [undefined, 5000, 10000, 30000, 60000];

export interface ServerDoc {
	url: string;
	description?: string | null;
	variables?: Record<string, string>;
}

/**
 * The environment a server becomes: `baseUrl` and the server's variables, named after the
 * server's description (else the provider and the URL's host) and kept apart from taken names.
 */
export function serverEnvironment(providerName: string, server: ServerDoc, taken: Iterable<string>): { name: string; variables: Record<string, string> } {
	let host = server.url;
	try {
		host = new URL(server.url).host || server.url;
	} catch {
		// a relative server URL names itself
	}
	const base = server.description?.trim() || `${providerName} · ${host}`;
	const names = new Set(taken);
	let name = base;
	for (let n = 2; names.has(name); n++) name = `${base} ${n}`;
	return { name, variables: { ...(server.variables ?? {}), baseUrl: server.url } };
}

/** A settings layer with one key set, or removed when `value` is undefined. */
export function withKey(layer: Record<string, unknown> | undefined, key: string, value: unknown): Record<string, unknown> {
	const next = { ...(layer ?? {}) };
	if (value === undefined) delete next[key];
	else next[key] = value;
	return next;
}

export interface EndpointLine {
	key: string;
	method: string;
	path: string;
	title: string;
}

export interface VersionSummary {
	version: number;
	capturedAt: number;
	count: number;
	/** True for the oldest version kept, which has nothing to compare against. */
	first: boolean;
	added: EndpointLine[];
	removed: EndpointLine[];
	changed: EndpointLine[];
}

const lineOf = (e: ResolvedEndpoint): EndpointLine => ({ key: endpointKey(e), method: e.request?.method ?? '', path: e.path ?? '', title: endpointTitle(e) });

const byKey = (endpoints: unknown[]) => {
	const map = new Map<string, ResolvedEndpoint>();
	for (const e of endpoints as ResolvedEndpoint[]) if (e?.request) map.set(endpointKey(e), e);
	return map;
};

/** Each version against the one before it; `versions` newest first, as the database reads them. */
export function versionSummaries(versions: { version: number; capturedAt: number; endpoints: unknown[] }[]): VersionSummary[] {
	return versions.map((v, i) => {
		const now = byKey(v.endpoints);
		const older = versions[i + 1];
		const before = older ? byKey(older.endpoints) : new Map<string, ResolvedEndpoint>();
		const summary: VersionSummary = { version: v.version, capturedAt: v.capturedAt, count: now.size, first: !older, added: [], removed: [], changed: [] };
		for (const [key, e] of now) {
			const was = before.get(key);
			if (!was) summary.added.push(lineOf(e));
			else if (endpointSignature(was) !== endpointSignature(e)) summary.changed.push(lineOf(e));
		}
		for (const [key, e] of before) if (!now.has(key)) summary.removed.push(lineOf(e));
		return summary;
	});
}
