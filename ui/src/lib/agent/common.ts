// What the tool bodies share: the open project, endpoint ids, masked snapshots, stable hashes and
// the normalisation of requests and bodies an agent passes.
import { cyrb53 } from '$lib/secrets/scanner';
import { endpointKey, type ResolvedEndpoint } from '$lib/providers/endpoints';
import { plainEntries } from '$lib/json/ownKeys';
import { projectFileRefusals } from '$lib/ipc/commands';
import { ToolError, isObject } from './errors';
import { NO_PROJECT } from './sessionTools';
import { secretNames } from '$lib/env/secretNames.svelte';
import type { CredentialReading } from '$lib/secrets/credentials';

export { NO_PROJECT };

/** The URL without scheme, authority and query, with a leading "/"; a leading variable stays. */
export function urlPath(url: string): string {
	const rest = url.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/]*/i, '').split('?')[0]!;
	return rest.startsWith('/') ? rest : `/${rest}`;
}

export interface OpenProject {
	id: string;
	name: string;
	folder: string | null;
}

export function requireProject(project: OpenProject | null): OpenProject {
	if (!project) throw new ToolError(NO_PROJECT);
	return project;
}

// ---------------------------------------------------------------- endpoint ids

export interface EndpointHolder {
	id: string;
	name: string;
	endpoints: ResolvedEndpoint[];
}

export const endpointIdOf = (provider: { id: string }, endpoint: ResolvedEndpoint) => `${provider.id}:${endpointKey(endpoint)}`;

/** An agent's endpoint id: the provider-qualified id first, else a bare endpoint key that is unique. */
export function endpointById<P extends EndpointHolder>(providers: readonly P[], id: string): { provider: P; endpoint: ResolvedEndpoint } {
	const byKey: { provider: P; endpoint: ResolvedEndpoint }[] = [];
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

export function providerByArg<P extends { id: string; name: string }>(providers: readonly P[], arg: string): P {
	const found = providers.find((p) => p.id === arg) ?? providers.find((p) => p.name === arg);
	if (found) return found;
	if (providers.length === 0) throw new ToolError(`unknown provider: ${arg} — the project has none`);
	throw new ToolError(`unknown provider: ${arg} — known: ${providers.map((p) => p.id).join(', ')}`);
}

/** The label of an endpoint in approvals and summaries. */
export const endpointLabel = (request: { method: string; url: string }) => `${request.method} ${urlPath(request.url)}`;

// ---------------------------------------------------------------- credentials

const WHOLE_REFERENCE = /^\{\{[^{}]+\}\}$/;
/** One `{{name}}` reference, optionally after an auth scheme. */
const SCHEMED_REFERENCE = /^(?:(?:Bearer|Basic|Token)\s+)?\{\{[^}]+\}\}$/i;

export const isWholeReference = (value: string) => WHOLE_REFERENCE.test(value.trim());
export const isVariableReference = (value: string) => SCHEMED_REFERENCE.test(value.trim());

/** The kinds of the native rule's answer that are personal data, not credentials. */
const PERSONAL_KINDS: ReadonlySet<string> = new Set(['email', 'ssnLike']);

/** Whether the native rule's answer for a value holds a credential (a card number counts as one). */
export const holdsCredential = (reading: CredentialReading, value: string) => reading.kinds(value).some((kind) => !PERSONAL_KINDS.has(kind));

/**
 * The native rule's answer for a record: the member names that stand for a credential, and the
 * strings that hold a credential or personal data by shape.
 */
export type Credentials = ReadonlySet<string> & { readonly holding: ReadonlySet<string> };

// ---------------------------------------------------------------- masked snapshots and hashes

export const DOTS = '••••';
const SNAPSHOT_DEPTH = 32;
const SCAN_DEPTH = 12;
const SCHEME = /^(Bearer|Basic|Digest|Token)\s/i;

function maskMember(value: string): string {
	if (isWholeReference(value)) return value;
	const scheme = SCHEME.exec(value);
	return scheme ? `${scheme[1]} ${DOTS}` : DOTS;
}

/**
 * A copy of a record safe to show or log: the members `credentials` names and the strings it
 * holds (the native rule's answer for the record) as "••••".
 */
export function maskedSnapshot<T>(value: T, credentials: Credentials): T {
	const copy = value === undefined ? undefined : JSON.parse(JSON.stringify(value));
	const byName = (node: unknown, depth: number): unknown => {
		if (depth > SNAPSHOT_DEPTH) return '…';
		if (Array.isArray(node)) return node.map((item) => byName(item, depth + 1));
		if (!isObject(node)) return node;
		const out: Record<string, unknown> = {};
		for (const [key, child] of plainEntries(node)) {
			out[key] =
				typeof child === 'string' && child !== '' && credentials.has(key) ? maskMember(child) : byName(child, depth + 1);
		}
		return out;
	};
	const scanned = (node: unknown, depth: number): unknown => {
		if (depth > SCAN_DEPTH) return node;
		if (typeof node === 'string') {
			if (node === DOTS || isWholeReference(node)) return node;
			return credentials.holding.has(node) ? DOTS : node;
		}
		if (Array.isArray(node)) return node.map((item) => scanned(item, depth + 1));
		if (!isObject(node)) return node;
		const out: Record<string, unknown> = {};
		for (const [name, child] of plainEntries(node)) out[name] = scanned(child, depth + 1);
		return out;
	};
	return scanned(byName(copy, 0), 0) as T;
}

/** JSON with object members sorted by key and undefined members left out; undefined as null. */
export function canonicalJson(value: unknown): string {
	if (value === undefined || value === null) return 'null';
	if (Array.isArray(value)) return `[${value.map((v) => canonicalJson(v)).join(',')}]`;
	if (isObject(value)) {
		const keys = Object.keys(value)
			.filter((k) => value[k] !== undefined)
			.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
		return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(value[k])}`).join(',')}}`;
	}
	return JSON.stringify(value) ?? 'null';
}

export const stableHash = (value: unknown): string => `v2-${cyrb53(`v2\n${canonicalJson(value)}`).toString(36).padStart(11, '0')}`;

// ---------------------------------------------------------------- normalisation

export interface Body {
	contentType: string;
	content: string;
}

const parsesAsJson = (text: string) => {
	try {
		JSON.parse(text);
		return true;
	} catch {
		return false;
	}
};

/** A body as an agent may give it; null for none. */
export function normalizeBody(value: unknown): Body | null {
	if (value === undefined || value === null) return null;
	if (typeof value === 'string') return { contentType: parsesAsJson(value) ? 'application/json' : 'text/plain', content: value };
	if (isObject(value) && typeof value.contentType === 'string' && typeof value.content === 'string') {
		return value as unknown as Body;
	}
	if (typeof value === 'object') return { contentType: 'application/json', content: JSON.stringify(value) };
	return { contentType: 'text/plain', content: String(value) };
}

/** An object of strings: numbers and booleans as their text, other values dropped. */
export function normalizeStrings(value: unknown): Record<string, string> {
	const out: Record<string, string> = {};
	if (!isObject(value)) return out;
	for (const [key, v] of plainEntries(value)) {
		if (typeof v === 'string') out[key] = v;
		else if ((typeof v === 'number' && Number.isFinite(v)) || typeof v === 'boolean') out[key] = String(v);
	}
	return out;
}

const METHODS = new Set(['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS']);

/** The target in labels: service/method for gRPC, else the URL path. */
export function targetOf(req: { protocol?: string; url: string; grpc?: { service?: string; method?: string } | null }): string {
	if (req.protocol === 'grpc') return `${req.grpc?.service ?? ''}/${req.grpc?.method ?? ''}`;
	return urlPath(req.url);
}

export const scriptsRefusal = (argument: string) =>
	`refused: ${argument}.scripts is not accepted from an agent — hooks run with the project's secrets in reach. Ask the user to add the hook in the Scripts tab.`;

const blankScript = (v: unknown) => typeof v !== 'string' || v.trim() === '';

/** Send settings that pick where a send's credentials travel and who can read them on the way. */
const ROUTING_SETTINGS: ReadonlySet<string> = new Set(['proxy', 'tls', 'insecure']);

export const settingRefusal = (field: string) =>
	`refused: ${field} can't be set by an agent — proxy, TLS and certificate settings change where and how credentials travel`;

/**
 * What in a request from an agent would carry a stored secret where the agent chooses: a proxy
 * (with its password), TLS settings, and an inline credential naming a secret. An agent's request
 * is authenticated only through the project's auth providers, whose hosts are checked. `where`
 * prefixes each field named.
 */
export function credentialRouteRefusals(request: unknown, where: string): string[] {
	if (!isObject(request)) return [];
	const lines: string[] = [];
	if (isObject(request.settings)) {
		for (const name of Object.keys(request.settings)) if (ROUTING_SETTINGS.has(name)) lines.push(settingRefusal(`${where}settings.${name}`));
	}
	// A test's expected value reads the secrets it names: an agent's would learn from pass or fail
	// how a stored secret compares with a reply it chose.
	if (Array.isArray(request.tests)) {
		request.tests.forEach((test, i) => {
			const expected = isObject(test) ? test.expected : undefined;
			if (typeof expected !== 'string') return;
			for (const match of expected.matchAll(/\{\{\s*([^{}]*?)\s*\}\}/g))
				if (secretNames.names.includes(match[1]!)) {
					lines.push(`refused: ${where}tests[${i}].expected can't name the stored secret "${match[1]}" from an agent — the test would compare the reply with its value.`);
					break;
				}
		});
	}
	const auth = request.auth;
	if (isObject(auth) && isObject(auth.inline) && 'valueRef' in auth.inline) {
		lines.push(
			`refused: ${where}auth.inline.valueRef can't be set by an agent — it sends a stored secret. Authenticate through one of the project's auth providers instead.`
		);
	}
	return lines;
}

/** An agent's own route binding: it would send the request, and its credential, to the gateway it names. */
export const routeMatcherRefusal = (request: unknown, where: string): string[] =>
	isObject(request) && request.routeMatcher !== undefined && request.routeMatcher !== null
		? [`refused: ${where}routeMatcher can't be set by an agent — it changes where the request and its credential go. Ask the user to bind the route in the request's Gateway tab.`]
		: [];

/** An agent's inline request, checked and normalised; refusals before anything acts. */
export function normalizeInlineRequest(value: Record<string, unknown>, argument = 'request'): Record<string, unknown> & { method: string; url: string; name: string } {
	const method = (value.method === undefined || value.method === null ? 'GET' : String(value.method)).toUpperCase();
	if (!METHODS.has(method)) throw new ToolError(`unsupported method: ${method}`);
	const url = value.url;
	if (typeof url !== 'string' || url === '') throw new ToolError('request.url is required');
	const scripts = value.scripts;
	if (isObject(scripts) && (!blankScript(scripts.pre) || !blankScript(scripts.post))) throw new ToolError(scriptsRefusal(argument));
	const routes = [...credentialRouteRefusals(value, `${argument}.`), ...routeMatcherRefusal(value, `${argument}.`)];
	if (routes.length > 0) throw new ToolError(routes.join('\n'));
	const out: Record<string, unknown> = { ...value };
	const name = typeof value.name === 'string' && value.name !== '' ? value.name : `${method} ${targetOf({ ...value, url } as never)}`;
	out.name = name;
	out.method = method;
	out.url = url;
	if ('body' in value) {
		const body = normalizeBody(value.body);
		if (body) out.body = body;
		else delete out.body;
	}
	for (const key of ['query', 'headers']) if (key in value) out[key] = normalizeStrings(value[key]);
	return out as Record<string, unknown> & { method: string; url: string; name: string };
}

// ---------------------------------------------------------------- project paths

const outsideRefusal = (argument: string, path: string) =>
	`refused: ${argument} names the file ${JSON.stringify(path)}, which is outside the project folder; an agent may only use files inside it`;

/**
 * A file an agent names, as a path relative to the project folder. An absolute path, "..",
 * a home or drive prefix and backslashes lead out of it (or may), so each is refused, naming the
 * path; a link out is for the native side to see (`sendFileRefusals`).
 */
export function projectFile(folder: string | null, path: string, argument: string): string {
	const refuse = () => new ToolError(outsideRefusal(argument, path));
	if (folder === null || path.includes('\\') || path.includes('\0') || path.startsWith('~') || /^[A-Za-z]:/.test(path)) throw refuse();
	const base = folder.replace(/\/+$/, '');
	let rest = path;
	if (path.startsWith('/')) {
		if (!path.startsWith(`${base}/`)) throw refuse();
		rest = path.slice(base.length + 1);
	}
	const parts = rest.split('/').filter((p) => p !== '' && p !== '.');
	if (parts.length === 0 || parts.includes('..')) throw refuse();
	return parts.join('/');
}

/** The approval card's line for the files a body reads. */
export const bodyFilesField = (files: readonly string[]): [string, string | null, boolean] => [
	files.length === 1 ? 'Body file' : 'Body files',
	files.length > 0 ? files.join(', ') : null,
	true
];

/** A file path as an agent gave it, with the argument that names it. */
export interface NamedFile {
	path: string;
	argument: string;
}

/** The file paths a body names (its own, its multipart parts'). */
export function bodyFilePaths(body: unknown, argument: string): NamedFile[] {
	if (!isObject(body)) return [];
	const files: NamedFile[] = [];
	const add = (value: unknown, where: string) => {
		if (typeof value === 'string' && value !== '') files.push({ path: value, argument: where });
	};
	add(body.filePath, `${argument}.filePath`);
	if (Array.isArray(body.parts)) body.parts.forEach((part, i) => isObject(part) && add(part.filePath, `${argument}.parts[${i}].filePath`));
	return files;
}

/** The files a body reads, each checked to lie inside the project folder. */
export function bodyFiles(body: unknown, folder: string | null, argument: string): string[] {
	return bodyFilePaths(body, argument).map((f) => projectFile(folder, f.path, f.argument));
}

/**
 * Refusal lines for the files an agent names that the send would not read although their paths
 * stay inside the project folder: a link out, which only the native side can see. No file is read.
 */
export async function sendFileRefusals(folder: string, files: readonly NamedFile[]): Promise<string[]> {
	if (files.length === 0) return [];
	const refused = await projectFileRefusals(folder, files.map((f) => f.path));
	return files.flatMap(({ path, argument }) => {
		const found = refused.find((r) => r.path === path);
		if (!found) return [];
		return [found.outside ? outsideRefusal(argument, path) : `refused: ${argument} names the file ${JSON.stringify(path)}, which the send can't read: ${found.refusal}`];
	});
}

/** A path relative to the project folder; the path itself when it lies outside. */
export function relativeToFolder(path: string, folder: string | null): string {
	if (folder === null) return path;
	const base = folder.replace(/\/+$/, '');
	return path.startsWith(`${base}/`) ? path.slice(base.length + 1) : path;
}

/**
 * An agent's relative path inside the project folder: absolute paths, "..", empty segments and
 * backslashes are refused; links are checked by the native writer.
 */
export function insideFolder(folder: string, relative: string, argument: string): string {
	const refuse = () => new ToolError(`refused: ${argument} must be a path inside the project folder (no absolute path, no "..")`);
	if (relative === '') throw refuse();
	if (relative.startsWith('/') || relative.startsWith('~') || relative.includes('\\') || /^[A-Za-z]:/.test(relative)) throw refuse();
	const parts = relative.split('/');
	if (parts.some((p) => p === '..' || p === '.' || p === '') || relative.includes('\0')) throw refuse();
	return `${folder.replace(/\/+$/, '')}/${relative}`;
}
