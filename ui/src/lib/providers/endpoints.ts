// What the page derives from a resolved endpoint: its key inside its provider, its signature (what
// an overlay was made against), its title and the navigator's groups.
import { cyrb53 } from '$lib/secrets/scanner';
import type { Request } from '$lib/tabs/request';
import type { ApiProvider as SendApiProvider } from '$lib/send/types';

export interface ParamDoc {
	name: string;
	location: string;
	required: boolean;
	schemaType: string;
	description?: string | null;
}

export interface FieldDoc {
	name: string;
	schemaType: string;
	required: boolean;
	description?: string | null;
	readOnly?: boolean;
	writeOnly?: boolean;
	children?: FieldDoc[];
}

// The entry the native side puts where it stopped building a schema too large to show whole.
export const isCutMarker = (f: FieldDoc): boolean =>
	f.name === '\u2026' && f.schemaType === 'not shown: the schema is too large';

export interface ResolvedEndpoint {
	request: Request;
	path: string;
	tag?: string | null;
	summary?: string | null;
	description?: string | null;
	deprecated?: boolean;
	internal?: boolean;
	parameters?: ParamDoc[];
	bodyDoc?: { contentType: string; required: boolean; description?: string | null; fields: FieldDoc[] } | null;
	responses?: { status: string; description?: string | null; contentType?: string | null; example?: string | null; fields?: FieldDoc[] }[];
}

export type EndpointGroupBy = 'tag' | 'path' | 'method' | 'none';

/** The endpoint's query parameters a request may leave out. */
export const optionalQueryOf = (e: ResolvedEndpoint): string[] =>
	(e.parameters ?? []).filter((p) => p.location === 'query' && !p.required).map((p) => p.name);

export function endpointKey(e: ResolvedEndpoint): string {
	const r = e.request as Request & { grpc?: { service?: string; method?: string }; mcp?: { tool?: string } };
	if (r.protocol === 'grpc' && r.grpc) return `grpc ${r.grpc.service ?? ''}/${r.grpc.method ?? ''}`;
	if (r.protocol === 'graphql' && e.path) return `graphql ${e.path}`;
	if (r.protocol === 'mcp' && r.mcp?.tool) return `mcp ${r.mcp.tool}`;
	return `${r.method} ${r.url}`;
}

/** The method column: the HTTP method, or RPC, QRY, MUT, SUB and TOOL for the other kinds. */
export function methodLabel(e: ResolvedEndpoint): string {
	const r = e.request as Request & { graphql?: { operationType?: string } };
	if (r.protocol === 'grpc') return 'RPC';
	if (r.protocol === 'mcp') return 'TOOL';
	if (r.protocol === 'graphql') {
		const kind = r.graphql?.operationType;
		return kind === 'mutation' ? 'MUT' : kind === 'subscription' ? 'SUB' : 'QRY';
	}
	return r.method;
}

export function endpointSignature(e: ResolvedEndpoint): string {
	const flag = (b: boolean | undefined) => (b ? '1' : '0');
	const params = (e.parameters ?? []).map((p) => `${p.name}:${p.location}:${flag(p.required)}:${p.schemaType}`).sort();
	const responses = (e.responses ?? []).map((r) => `${r.status}:${r.contentType ?? ''}`).sort();
	const body = e.bodyDoc ? `${e.bodyDoc.contentType}:${flag(e.bodyDoc.required)}:${e.bodyDoc.fields.map((f) => f.name).sort().join(',')}` : '';
	return cyrb53(JSON.stringify([methodLabel(e), e.summary ?? '', e.description ?? '', params, responses, body])).toString(36);
}

export function endpointTitle(e: ResolvedEndpoint): string {
	if (e.summary) return e.summary;
	const name = e.request.name ?? '';
	if (/\s|\//.test(name)) return name;
	const words = name
		.replace(/_\d+$/, '')
		.replace(/[_-]+/g, ' ')
		.replace(/([a-z0-9])([A-Z])/g, '$1 $2')
		.replace(/([A-Z])([A-Z][a-z])/g, '$1 $2')
		.trim();
	return words === '' ? name : words[0]!.toUpperCase() + words.slice(1).toLowerCase();
}

/** The navigator's groups in first-seen order; one unnamed group for "none". */
export function groupEndpoints<T extends ResolvedEndpoint>(endpoints: T[], by: EndpointGroupBy): { name: string; endpoints: T[] }[] {
	if (by === 'none') return [{ name: '', endpoints }];
	const groups = new Map<string, T[]>();
	for (const e of endpoints) {
		const name = by === 'tag' ? e.tag || 'Other' : by === 'method' ? methodLabel(e) : `/${e.path.split('/').filter(Boolean)[0] ?? ''}`;
		const list = groups.get(name) ?? [];
		list.push(e);
		groups.set(name, list);
	}
	return [...groups].map(([name, list]) => ({ name, endpoints: list }));
}

type DeclaredFields = NonNullable<SendApiProvider['endpoints']>[number]['responses'];

const declared = (fields: FieldDoc[] | undefined): NonNullable<NonNullable<DeclaredFields>[number]['fields']> =>
	(fields ?? []).map((f) => ({
		name: f.name,
		type: f.schemaType,
		required: f.required,
		...(f.writeOnly ? { writeOnly: true } : {}),
		children: declared(f.children)
	}));

/** A provider as the send road reads it, so its sends are checked against the spec. */
export function sendProviderOf(p: { id: string; name: string; endpoints: ResolvedEndpoint[]; auth?: unknown; routeMatcher?: unknown; settings?: unknown }): SendApiProvider {
	return {
		id: p.id,
		name: p.name,
		endpoints: p.endpoints.map((e) => ({
			id: endpointKey(e),
			method: e.request.method,
			path: e.path,
			protocol: e.request.protocol,
			request: e.request,
			responses: (e.responses ?? []).map((r) => ({ status: r.status, contentType: r.contentType ?? null, example: r.example ?? null, fields: declared(r.fields) }))
		})),
		auth: p.auth as SendApiProvider['auth'],
		routeMatcher: p.routeMatcher as SendApiProvider['routeMatcher'],
		settings: p.settings
	};
}
