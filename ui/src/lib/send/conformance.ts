// An HTTP reply checked against the API spec its tab came from: the endpoint, the declared
// response, drift findings and the summary the response panel shows.
import { recordFindings } from '$lib/history/agent';
import type { HistoryDb } from '$lib/history/db';
import type {
	ApiProvider,
	DeclaredField,
	DeclaredResponse,
	DriftFinding,
	MediaTypeMismatch,
	SendResponse,
	SpecConformance,
	SpecEndpoint
} from './types';

const MAX_DEPTH = 6;
const MAX_FINDINGS = 20;
const MAX_PATH_DEPTH = 8;

/** A URL's path: no scheme and host, no query, always with a leading "/". */
export function urlPath(url: string): string {
	const path = url.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/]*/i, '').split('?')[0]!;
	return path.startsWith('/') ? path : `/${path}`;
}

function pathMatches(endpointPath: string, path: string): boolean {
	const want = urlPath(endpointPath).split('/');
	const have = path.split('/');
	if (want.length !== have.length) return false;
	// A spec path's parameter is written "{id}", and the endpoint's request holds it as "{{id}}".
	return want.every((segment, i) => /^\{.+\}$/.test(segment) || /^\{\{[^{}]+\}\}$/.test(have[i]!) || segment === have[i]);
}

/** The first non-gRPC endpoint of the provider with the request's method and path. */
export function findEndpoint(provider: ApiProvider | null | undefined, method: string, url: string): SpecEndpoint | null {
	const path = urlPath(url);
	return (
		provider?.endpoints?.find(
			(e) => e.protocol !== 'grpc' && e.method.toUpperCase() === method.toUpperCase() && pathMatches(e.path, path)
		) ?? null
	);
}

export function endpointIdentity(endpoint: SpecEndpoint): string {
	if (endpoint.protocol === 'grpc') return `grpc ${endpoint.service ?? ''}/${endpoint.method}`;
	if (endpoint.protocol === 'graphql') return `graphql ${endpoint.path}`;
	if (endpoint.protocol === 'mcp') return `mcp ${endpoint.tool ?? ''}`;
	return endpoint.id ?? `${endpoint.method.toUpperCase()} ${endpoint.path}`;
}

const bareType = (type: string | null | undefined) => (type ?? '').split(';')[0]!.trim().toLowerCase();
const unsuffixed = (type: string) => type.replace(/^([^/]+)\/(?:[^+]*\+)?([^+]+)$/, '$1/$2');

/** The disagreement of declared and actual content type, or null when they agree. */
export function mediaTypeMismatch(declared: string | null | undefined, actual: string | null | undefined): MediaTypeMismatch | null {
	const want = bareType(declared);
	const have = bareType(actual);
	if (want === '' || have === '' || want === have) return null;
	if (want === '*/*' || want === 'application/octet-stream') return null;
	if (want.endsWith('/*') && have.startsWith(want.slice(0, -1))) return null;
	if (unsuffixed(want) === unsuffixed(have)) return null;
	return { declared: want, actual: have, message: `The spec promises ${want}, the response is ${have}.` };
}

const headerOf = (headers: Record<string, string>, name: string) =>
	Object.entries(headers ?? {}).find(([k]) => k.toLowerCase() === name)?.[1];

function jsonKind(value: unknown): string {
	if (Array.isArray(value)) return 'array';
	if (value === null) return 'null';
	return typeof value === 'number' ? 'number' : typeof value;
}

function kindAgrees(declared: string, value: unknown): boolean | null {
	const kind = jsonKind(value);
	if (declared.startsWith('array')) return kind === 'array';
	if (declared.startsWith('object')) return kind === 'object';
	if (declared.startsWith('string')) return kind === 'string';
	if (declared.startsWith('integer') || declared.startsWith('number')) return kind === 'number';
	if (declared.startsWith('boolean')) return kind === 'boolean';
	return null;
}

function compareFields(fields: DeclaredField[], value: Record<string, unknown>, prefix: string, depth: number, out: DriftFinding[]) {
	if (depth > MAX_DEPTH) return;
	const join = (name: string) => (prefix === '' ? name : prefix === '[]' ? `[].${name}` : `${prefix}.${name}`);
	for (const field of fields) {
		if (out.length >= MAX_FINDINGS) return;
		const path = join(field.name);
		if (!Object.hasOwn(value, field.name)) {
			if (field.required && !field.writeOnly) out.push({ kind: 'missingRequired', fieldPath: path, expected: field.type ?? '' });
			continue;
		}
		const child = value[field.name];
		if (child === null) continue;
		const type = field.type ?? '';
		if (kindAgrees(type, child) === false) {
			out.push({ kind: 'typeMismatch', fieldPath: path, expected: type, actual: jsonKind(child) });
			continue;
		}
		if (!field.children?.length) continue;
		if (jsonKind(child) === 'object') compareFields(field.children, child as Record<string, unknown>, path, depth + 1, out);
		else if (Array.isArray(child) && jsonKind(child[0]) === 'object')
			compareFields(field.children, child[0] as Record<string, unknown>, `${path}[]`, depth + 1, out);
	}
	const declared = new Set(fields.map((f) => f.name));
	for (const key of Object.keys(value)) {
		if (out.length >= MAX_FINDINGS) return;
		if (!declared.has(key)) out.push({ kind: 'undocumentedField', fieldPath: join(key) });
	}
}

/** The declared response drift is judged against: the exact status, else "default". */
function judgedResponse(endpoint: SpecEndpoint, status: number): DeclaredResponse | undefined {
	const responses = endpoint.responses ?? [];
	return responses.find((r) => r.status === String(status)) ?? responses.find((r) => r.status === 'default');
}

/** The drift findings of one reply against its endpoint's declared responses. */
export function driftFindings(endpoint: SpecEndpoint, response: SendResponse): DriftFinding[] {
	const declared = judgedResponse(endpoint, response.status);
	if (!declared) return [{ kind: 'undeclaredStatus', actual: String(response.status) }];
	const findings: DriftFinding[] = [];
	const mismatch = mediaTypeMismatch(declared.contentType, headerOf(response.headers, 'content-type'));
	if (mismatch) findings.push({ kind: 'mediaTypeMismatch', expected: mismatch.declared, actual: mismatch.actual });
	if (!declared.fields?.length) return findings;
	let body: unknown;
	try {
		body = JSON.parse(response.body);
	} catch {
		return findings;
	}
	if (Array.isArray(body)) {
		if (jsonKind(body[0]) === 'object') compareFields(declared.fields, body[0] as Record<string, unknown>, '[]', 1, findings);
	} else if (jsonKind(body) === 'object') {
		compareFields(declared.fields, body as Record<string, unknown>, '', 1, findings);
	}
	return findings.slice(0, MAX_FINDINGS);
}

/** The declared response the panel compares against: exact, class, first success, default. */
export function summaryResponse(responses: DeclaredResponse[], status: number): DeclaredResponse | null {
	const text = String(status);
	const klass = `${text[0]}xx`;
	return (
		responses.find((r) => r.status === text) ??
		responses.find((r) => r.status.toLowerCase() === klass) ??
		responses.find((r) => /^2(\d\d|xx)$/i.test(r.status)) ??
		responses.find((r) => r.status === 'default') ??
		null
	);
}

/** Dotted field paths; an array field with children also gives "{path}[]". */
export function fieldPaths(fields: DeclaredField[], prefix = '', depth = 0): string[] {
	if (depth > MAX_PATH_DEPTH) return [];
	const out: string[] = [];
	for (const field of fields) {
		const path = prefix === '' ? field.name : `${prefix}.${field.name}`;
		out.push(path);
		if (!field.children?.length) continue;
		const childPrefix = (field.type ?? '').startsWith('array') ? `${path}[]` : path;
		if (childPrefix !== path) out.push(childPrefix);
		out.push(...fieldPaths(field.children, childPrefix, depth + 1));
	}
	return out;
}

function placeholder(field: DeclaredField, depth: number): unknown {
	if (field.enum?.length) return field.enum[0];
	const type = field.type ?? '';
	if (type.startsWith('array')) {
		if (depth >= MAX_DEPTH) return [];
		return [field.children?.length ? objectOf(field.children, depth + 1) : 'string'];
	}
	if (type.startsWith('object') || field.children?.length)
		return depth >= MAX_DEPTH ? {} : objectOf(field.children ?? [], depth + 1);
	if (type.startsWith('integer') || type.startsWith('number')) return 0;
	if (type.startsWith('boolean')) return true;
	return 'string';
}

function objectOf(fields: DeclaredField[], depth: number): Record<string, unknown> {
	const out: Record<string, unknown> = {};
	for (const f of fields) out[f.name] = placeholder(f, depth);
	return out;
}

export function exampleOf(declared: DeclaredResponse | null): string | null {
	if (!declared) return null;
	if (declared.example) return declared.example;
	if (declared.fields?.length) return JSON.stringify(objectOf(declared.fields, 1), null, 2);
	return null;
}

/** The spec summary of an HTTP reply, recording drift findings; null without a matching endpoint. */
export async function checkConformance(
	db: HistoryDb,
	provider: ApiProvider | null | undefined,
	method: string,
	url: string,
	dispatchedUrl: string,
	response: SendResponse
): Promise<SpecConformance | null> {
	if (!provider?.endpoints?.length) return null;
	const endpoint = findEndpoint(provider, method, url);
	if (!endpoint) return null;
	const findings = driftFindings(endpoint, response);
	if (findings.length > 0) {
		await recordFindings(db, provider.id, provider.name, method, urlPath(dispatchedUrl), response.status, findings).catch(() => {});
	}
	const declared = summaryResponse(endpoint.responses ?? [], response.status);
	return {
		providerId: provider.id,
		providerName: provider.name,
		endpointId: endpointIdentity(endpoint),
		label: `${endpoint.method.toUpperCase()} ${endpoint.path}`,
		method,
		url,
		fieldPaths: fieldPaths(declared?.fields ?? []),
		example: exampleOf(declared),
		mediaType: mediaTypeMismatch(judgedResponse(endpoint, response.status)?.contentType, headerOf(response.headers, 'content-type'))
	};
}
