// The request record as the page edits it; field names are those of the collection files.
import type { Extraction } from '$lib/chains/model';
export const PROTOCOLS = ['http', 'grpc', 'graphql', 'websocket', 'langgraph', 'mcp'] as const;

/** The sections of the request form, in order. */
export const FORM_SECTIONS = ['params', 'headers', 'body', 'auth', 'scripts', 'tests', 'settings'] as const;
export type FormSection = (typeof FORM_SECTIONS)[number];

/**
 * The sections a protocol's form offers: a gRPC call has its message in its own fields and a
 * WebSocket session sends no query map and no body, so neither shows Params or Body. A GraphQL
 * or MCP call is posted with a body built from its own fields, but its query map still goes on
 * the URL.
 */
export function formSections(protocol: string | undefined): FormSection[] {
	const noQuery = protocol === 'grpc' || protocol === 'websocket';
	const noBody = noQuery || protocol === 'graphql' || protocol === 'mcp';
	return FORM_SECTIONS.filter((s) => !(noQuery && s === 'params') && !(noBody && s === 'body'));
}
export type Protocol = (typeof PROTOCOLS)[number];

export const METHODS = ['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'] as const;

export type BodyKind = 'text' | 'multipart' | 'file';
export interface BodyPart {
	name: string;
	kind: 'text' | 'file';
	value: string;
	filePath?: string;
	fileName?: string;
	contentType?: string;
}
export interface Body {
	contentType: string;
	content: string;
	kind?: BodyKind;
	parts?: BodyPart[];
	filePath?: string;
	/** No Content-Type header at all while contentType is empty, as a curl upload sends. */
	noContentType?: boolean;
}

export interface InlineAuth {
	scheme: 'bearer' | 'basic' | 'apiKey';
	valueRef?: string;
	username?: string;
	name?: string;
	placement?: 'header' | 'query';
	/** Further secrets of the request, each read as {{name}}. */
	secretRefs?: string[];
}
export interface AuthInject {
	target: 'header' | 'query' | 'cookie' | 'body' | 'variable';
	name: string;
	template?: string;
}
export interface AuthRef {
	provider: string;
	sender?: string;
	org?: string;
	inject?: AuthInject;
	inline?: InlineAuth;
}

export interface Assertion {
	source: string;
	op: string;
	path?: string;
	expected?: string;
}

export interface SendSettings {
	timeoutMs?: number;
	insecure?: boolean;
	followRedirects?: boolean;
	maxRedirects?: number;
	maxResponseBytes?: number;
	httpVersion?: 'auto' | 'http1' | 'http2';
	[other: string]: unknown;
}

export interface LangGraphCall {
	input: string;
	streamMode: 'stream' | 'buffered';
	[other: string]: unknown;
}

export interface Request {
	name: string;
	protocol?: Protocol;
	method: string;
	url: string;
	headers?: Record<string, string>;
	query?: Record<string, string>;
	body?: Body;
	auth?: AuthRef;
	graphql?: { query: string; variables?: string; operationName?: string };
	grpc?: Record<string, unknown>;
	mcp?: { tool: string; arguments?: string };
	langgraph?: LangGraphCall;
	prerunChain?: string;
	routeMatcher?: Record<string, unknown>;
	useCookieJar?: boolean;
	tests?: Assertion[];
	settings?: SendSettings;
	/** `extract`: what the request's own test script stores, taken out of the reply of a send of it alone. */
	scripts?: { pre?: string; post?: string; extract?: Extraction[] };
}

/** The `{name}` and `:name` segments of a URL's path, in order, each once. */
export function pathVariables(url: string): string[] {
	const path = url.replace(/^[a-z]+:\/\/[^/]*/i, '').split(/[?#]/)[0] ?? '';
	const names: string[] = [];
	for (const match of path.matchAll(/\{([A-Za-z_][\w.-]*)\}(?!\})|(?<=\/):([A-Za-z_]\w*)/g)) {
		// "{{var}}" is an environment variable, not a path variable.
		const start = match.index ?? 0;
		if (match[1] && (path[start - 1] === '{' || path[start + match[0].length] === '}')) continue;
		const name = match[1] ?? match[2]!;
		if (!names.includes(name)) names.push(name);
	}
	return names;
}

const METHOD_CLASSES: Record<string, string> = {
	GET: 'text-method-get',
	POST: 'text-method-post',
	PUT: 'text-method-put',
	PATCH: 'text-method-patch',
	DELETE: 'text-method-delete'
};

/** The text colour class of a method label. */
export const methodClass = (method: string) => METHOD_CLASSES[method] ?? 'text-method-other';
