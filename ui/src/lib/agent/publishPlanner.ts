// The publish planner: one MCP tool per eligible endpoint of the providers the user publishes,
// with its name, description, input schema and what it calls.
import { endpointKey, type FieldDoc, type ResolvedEndpoint } from '$lib/providers/endpoints';
import type { ApiProvider, ProviderAuth } from '$lib/providers/providers.svelte';
import { globMatches, rulePath } from '$lib/send/prepare';
import { urlPath } from './lookups';

export interface PublishOptions {
	enabled?: boolean;
	tags?: string[];
	prefix?: string;
	authSender?: string;
	sender?: string;
	readOnly?: boolean;
}

export interface PublishSource {
	providerId: string;
	providerName: string;
	endpoints: ResolvedEndpoint[];
	options: PublishOptions | null;
	defaultSender: string | null;
	senderFor: (endpoint: ResolvedEndpoint) => string | null;
}

export interface PlannedTool {
	name: string;
	description: string;
	inputSchema: Record<string, unknown>;
	readOnly: boolean;
	idempotent: boolean;
}

export interface ToolResolution {
	name: string;
	providerId: string;
	providerName: string;
	endpointId: string;
	method: string;
	path: string;
	sender: string | null;
	bodyProperty: string | null;
	responseProperty: string;
	exampleFromHistory: boolean;
}

export interface PublishPlan {
	tools: PlannedTool[];
	resolutions: Map<string, ToolResolution>;
	skipped: { providerName: string; endpoint: string; reason: string }[];
}

export const emptyPlan = (): PublishPlan => ({ tools: [], resolutions: new Map(), skipped: [] });

const READ_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);
const isRead = (method: string) => READ_METHODS.has(method.toUpperCase());
const NAME_MAX = 64;
const VALID_NAME = /^[A-Za-z_][A-Za-z0-9_-]*$/;

const pathOf = (e: ResolvedEndpoint) => e.path || urlPath(e.request.url ?? '');

export function sanitizeToolName(text: string): string {
	let name = text.replace(/[^A-Za-z0-9_-]+/g, '_').replace(/_+/g, '_');
	if (name.startsWith('_')) name = name.slice(1);
	if (name.endsWith('_')) name = name.slice(0, -1);
	if (name === '') return 'tool';
	return /^[0-9]/.test(name) ? `t_${name}` : name;
}

export function derivedToolName(e: ResolvedEndpoint): string {
	const r = e.request as ResolvedEndpoint['request'] & { mcp?: { tool?: string }; grpc?: { service?: string; method?: string } };
	if (r.protocol === 'mcp' && r.mcp?.tool) return sanitizeToolName(r.mcp.tool);
	if (r.protocol === 'grpc' && r.grpc) {
		const service = (r.grpc.service ?? '').split('.').pop() ?? '';
		return sanitizeToolName(`${service}_${r.grpc.method ?? ''}`);
	}
	const segments = pathOf(e)
		.split('/')
		.filter(Boolean)
		.map((s) => s.replace(/[{}]/g, ''));
	return sanitizeToolName([r.method.toLowerCase(), ...segments].join('_'));
}

export function publishedToolName(e: ResolvedEndpoint, prefix: string): string {
	const own = (e.request.name ?? '').trim();
	const base = VALID_NAME.test(own) && own.length <= NAME_MAX ? own : derivedToolName(e);
	const name = prefix === '' ? base : `${prefix}${prefix.endsWith('_') ? '' : '_'}${base}`;
	return name.slice(0, NAME_MAX);
}

export function publishedToolDescription(e: ResolvedEndpoint): string {
	const summary = (e.summary ?? '').trim();
	if (summary) return summary;
	const description = (e.description ?? '').trim();
	if (description) return description.split('\n')[0]!.trim();
	return `${e.request.method} ${pathOf(e)}`;
}

export function jsonTypeOf(text: string): string {
	const t = text.trim().toLowerCase();
	if (t.startsWith('array')) return 'array';
	if (t.startsWith('object')) return 'object';
	if (t.startsWith('bool')) return 'boolean';
	if (t.startsWith('int')) return 'integer';
	if (t.startsWith('number') || t.startsWith('float') || t.startsWith('double')) return 'number';
	return 'string';
}

export function fieldsSchema(fields: readonly FieldDoc[]): Record<string, unknown> {
	// No prototype: a spec's field named `__proto__` stays a property instead of replacing it.
	const properties: Record<string, unknown> = Object.create(null);
	for (const f of fields) {
		const type = jsonTypeOf(f.schemaType);
		const member: Record<string, unknown> = { type };
		if (f.description) member.description = f.description;
		if (type === 'object' && f.children?.length) {
			const { type: _object, ...inner } = fieldsSchema(f.children);
			Object.assign(member, inner);
		}
		if (type === 'array' && f.children?.length) member.items = fieldsSchema(f.children);
		properties[f.name] = member;
	}
	const required = fields.filter((f) => f.required).map((f) => f.name);
	return required.length > 0 ? { type: 'object', properties, required } : { type: 'object', properties };
}

const SHAPING_DESCRIPTION =
	'Optional: shape the response like send_request — { select (jq), bodyMode: full|summary|none, maxItems, maxStringLength, expect, verbose }';

export function publishedToolSchema(e: ResolvedEndpoint, example: string | null): { schema: Record<string, unknown>; bodyProperty: string | null; responseProperty: string } {
	const properties: Record<string, Record<string, unknown>> = Object.create(null);
	const required: string[] = [];
	for (const p of e.parameters ?? []) {
		if (p.location === 'cookie') continue;
		const member: Record<string, unknown> = { type: jsonTypeOf(p.schemaType || 'string') };
		if (p.description) member.description = p.description;
		if (p.location !== 'query') member['x-morvane-in'] = p.location;
		properties[p.name] = member;
		if (p.required && !required.includes(p.name)) required.push(p.name);
	}
	let bodyProperty: string | null = null;
	const doc = e.bodyDoc;
	if (doc) {
		bodyProperty = 'body' in properties ? 'requestBody' : 'body';
		const member: Record<string, unknown> = { ...fieldsSchema(doc.fields), description: doc.description || `Request body (${doc.contentType})` };
		if (example !== null) {
			try {
				member.default = JSON.parse(example);
			} catch {
				// an example that is not JSON gives no default
			}
		}
		properties[bodyProperty] = member;
		if (doc.required) required.push(bodyProperty);
	}
	const responseProperty = '_response' in properties ? '_morvaneResponse' : '_response';
	properties[responseProperty] = { type: 'object', description: SHAPING_DESCRIPTION };
	const schema: Record<string, unknown> = { type: 'object', properties };
	if (required.length > 0) schema.required = required;
	schema.additionalProperties = false;
	return { schema, bodyProperty, responseProperty };
}

export function excludedFromPublishing(e: ResolvedEndpoint, options: PublishOptions, sender: string | null): boolean {
	if (e.internal || e.deprecated) return true;
	if (options.readOnly && !isRead(e.request.method)) return true;
	if (options.tags && options.tags.length > 0 && !options.tags.includes(e.tag ?? '')) return true;
	if (options.authSender !== undefined && sender !== options.authSender) return true;
	return false;
}

export function planPublishedTools(sources: readonly PublishSource[], examples: ReadonlyMap<string, string>): PublishPlan {
	const plan = emptyPlan();
	for (const source of sources) {
		const options = source.options;
		if (!options?.enabled) continue;
		for (const endpoint of source.endpoints) {
			const key = endpointKey(endpoint);
			const sender = source.senderFor(endpoint) ?? source.defaultSender ?? null;
			const method = endpoint.request.method;
			const path = pathOf(endpoint);
			if (excludedFromPublishing(endpoint, options, sender)) continue;
			const name = publishedToolName(endpoint, options.prefix ?? '');
			const holder = plan.resolutions.get(name);
			if (holder) {
				plan.skipped.push({
					providerName: source.providerName,
					endpoint: `${method} ${path}`,
					reason: `the tool name "${name}" is already taken by ${holder.providerName} — set a prefix on one of them`
				});
				continue;
			}
			const example = examples.get(key) ?? null;
			const { schema, bodyProperty, responseProperty } = publishedToolSchema(endpoint, example);
			const upper = method.toUpperCase();
			plan.tools.push({
				name,
				description: publishedToolDescription(endpoint),
				inputSchema: schema,
				readOnly: isRead(upper),
				idempotent: upper === 'PUT' || upper === 'DELETE'
			});
			plan.resolutions.set(name, {
				name,
				providerId: source.providerId,
				providerName: source.providerName,
				endpointId: key,
				method,
				path,
				sender: options.sender ?? sender,
				bodyProperty,
				responseProperty,
				exampleFromHistory: example !== null && bodyProperty !== null
			});
		}
	}
	return plan;
}

/** The sender a provider's binding gives an endpoint, or null. */
export function bindingSender(auth: ProviderAuth | undefined, endpoint: ResolvedEndpoint): string | null {
	if (!auth?.provider) return null;
	const rule = auth.rules?.find((r) => globMatches(r.match, rulePath(endpoint.request.url ?? '')));
	if (rule?.none) return null;
	return rule?.sender ?? auth.defaultSender ?? null;
}

export function sourceOf(p: ApiProvider): PublishSource {
	return {
		providerId: p.id,
		providerName: p.name,
		endpoints: p.endpoints,
		options: (p.publish as PublishOptions | undefined) ?? null,
		defaultSender: p.auth?.defaultSender ?? null,
		senderFor: (e) => bindingSender(p.auth, e)
	};
}

export type PublishField = 'tags' | 'prefix' | 'authSender' | 'sender';

/** The options with one edited field merged in, as the publish section writes them. */
export function withPublishField(current: PublishOptions, field: PublishField, text: string): PublishOptions {
	const next: PublishOptions = { ...current };
	if (field === 'tags') {
		const tags = text.split(',').map((t) => t.trim()).filter(Boolean);
		if (tags.length > 0) next.tags = tags;
		else delete next.tags;
	} else {
		const value = text.trim();
		if (value !== '') next[field] = value;
		else delete next[field];
	}
	return next;
}

export const toolCountText = (n: number) => `${n} ${n === 1 ? 'tool' : 'tools'} published from this provider.`;
