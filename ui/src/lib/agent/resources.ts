// The morvane:// resources: the skill, each OpenAPI provider's subset, each collection with its
// values withheld, and the last response an agent call obtained.
import { readCollection } from '$lib/ipc/commands';
import core from '../../../../desktop/agent/skill/SKILL.md?raw';
import authTopic from '../../../../desktop/agent/skill/references/auth.md?raw';
import chainsTopic from '../../../../desktop/agent/skill/references/chains.md?raw';
import testsTopic from '../../../../desktop/agent/skill/references/tests.md?raw';
import publishedTopic from '../../../../desktop/agent/skill/references/published-tools.md?raw';
import { isPlainKey, ownProperty, plainEntries } from '$lib/json/ownKeys';
import { ToolError, isObject } from './errors';
import { relativeToFolder, requireProject, urlPath, type Credentials } from './common';
import { maskedRequest, requestCredentials } from './requestTools';
import { agentBodyCap, lastAgentResponse, maskHeaders } from './shaping';
import { toolStores } from './stores';
import { toYaml } from './yaml';

export const SKILL_TOPICS: readonly { name: string; description: string; text: string }[] = [
	{ name: 'auth', description: 'Auth providers, sending as an identity, authorization checks', text: authTopic },
	{ name: 'chains', description: 'Prerequisite chains: plan_prerequisites, save_chain, run_chain', text: chainsTopic },
	{ name: 'tests', description: 'Request tests, history, run diffs, spec changes and drift', text: testsTopic },
	{ name: 'published-tools', description: "The user's own API as tools, and what MCP can't do", text: publishedTopic }
];

export const WITHHELD = '«value withheld»';

const isOpenApi = (p: { kind?: string }) => p.kind === undefined || p.kind === 'openapi';

export interface ResourceEntry {
	uri: string;
	name: string;
	mimeType: string;
	description: string;
}

/** A URI segment that reads back whatever characters a file path holds. */
const encodePath = (path: string) => path.split('/').map(encodeURIComponent).join('/');

export function resourceList(): { resources: ResourceEntry[] } {
	const project = requireProject(toolStores.project());
	const resources: ResourceEntry[] = [];
	for (const p of toolStores.providers.providers.filter(isOpenApi)) {
		resources.push({
			uri: `morvane://spec/${encodeURIComponent(p.id)}`,
			name: `${p.name} — OpenAPI`,
			mimeType: 'application/yaml',
			description: `OpenAPI subset for the "${p.name}" provider (${p.endpoints.length} endpoints)`
		});
	}
	for (const c of toolStores.collections.collections) {
		const file = relativeToFolder(c.path, project.folder);
		resources.push({ uri: `morvane://collection/${encodePath(file)}`, name: c.name, mimeType: 'application/yaml', description: `Collection file ${file}` });
	}
	resources.push({
		uri: 'morvane://skill',
		name: 'Morvane skill',
		mimeType: 'text/markdown',
		description: 'How to work with Morvane through these tools: workflows, approval etiquette, {{var}} rules'
	});
	for (const t of SKILL_TOPICS) {
		resources.push({ uri: `morvane://skill/${t.name}`, name: `Morvane skill: ${t.name}`, mimeType: 'text/markdown', description: t.description });
	}
	resources.push({
		uri: 'morvane://response/last',
		name: 'Last response',
		mimeType: 'application/json',
		description: 'The most recent response (status, headers, body — truncated)'
	});
	return { resources };
}

function decoded(rest: string): string {
	try {
		return decodeURIComponent(rest);
	} catch {
		throw new ToolError(`malformed percent-escape in ${rest}`);
	}
}

/** The collection with every variable value withheld and its requests masked; `credentials` name its credential members. */
export function withheldCollection(collection: unknown, credentials: Credentials): unknown {
	const copy = JSON.parse(JSON.stringify(collection ?? {})) as Record<string, unknown>;
	const withhold = (vars: unknown) => (isObject(vars) ? Object.fromEntries(Object.keys(vars).map((k) => [k, WITHHELD])) : vars);
	if (Array.isArray(copy.environments)) {
		copy.environments = copy.environments.map((e) => (isObject(e) && 'variables' in e ? { ...e, variables: withhold(e.variables) } : e));
	}
	if (isObject(copy.defaults)) {
		const d = { ...copy.defaults };
		if ('variables' in d) d.variables = withhold(d.variables);
		if (isObject(d.headers)) d.headers = maskHeaders(d.headers as Record<string, string>, credentials);
		copy.defaults = d;
	}
	if (Array.isArray(copy.requests)) copy.requests = copy.requests.map((r) => maskedRequest(r, credentials));
	return copy;
}

/** The names of a collection's credential members, defaults and requests alike, in one call of the native rule. */
export const collectionCredentials = (collection: unknown): Promise<Credentials> => requestCredentials(collection);

export async function resourceRead(uri: string): Promise<{ mimeType: string; text: string }> {
	if (uri === 'morvane://skill') return { mimeType: 'text/markdown', text: core };
	if (uri.startsWith('morvane://skill/')) {
		const topic = SKILL_TOPICS.find((t) => t.name === uri.slice('morvane://skill/'.length));
		if (!topic) throw new ToolError(`unknown skill topic: ${uri} — one of ${SKILL_TOPICS.map((t) => `morvane://skill/${t.name}`).join(', ')}`);
		return { mimeType: 'text/markdown', text: topic.text };
	}
	const project = requireProject(toolStores.project());
	const match = /^morvane:\/\/([^/]+)\/(.*)$/s.exec(uri);
	if (!match) throw new ToolError(`unknown resource: ${uri}`);
	const [, kind, rest] = match as unknown as [string, string, string];
	if (kind === 'spec') {
		const id = decoded(rest);
		const provider = toolStores.providers.providers.find((p) => p.id === id);
		if (!provider) throw new ToolError(`unknown provider: ${rest}`);
		const endpoints = provider.endpoints.filter((e) => !e.request.grpc).map((e) => ({ method: e.request.method, path: urlPath(e.request.url) }));
		return { mimeType: 'application/yaml', text: toYaml(openApiSubset(provider.document, endpoints, []).subset) };
	}
	if (kind === 'collection') {
		const file = decoded(rest);
		const entry = toolStores.collections.collections.find((c) => relativeToFolder(c.path, project.folder) === file);
		if (!entry) throw new ToolError(`unknown collection: ${file}`);
		const collection = await readCollection(entry.path);
		return { mimeType: 'application/yaml', text: toYaml(withheldCollection(collection, await collectionCredentials(collection))) };
	}
	if (kind === 'response' && rest === 'last') {
		const last = lastAgentResponse.get();
		if (!last) throw new ToolError('no response from an agent call yet');
		const body = typeof last.body === 'string' ? last.body : '';
		const cap = agentBodyCap();
		const value = {
			status: last.status,
			// The native redactor hid every credential the send carried, in the headers too.
			headers: (last.headers as Record<string, string> | undefined) ?? {},
			body: body.length > cap ? body.slice(0, cap) : body,
			bodyTruncated: body.length > cap,
			durationMs: last.duration_ms,
			tests: Array.isArray(last.tests) ? last.tests : []
		};
		return { mimeType: 'application/json', text: JSON.stringify(value, null, 2) };
	}
	throw new ToolError(`unknown resource: ${uri}`);
}

// ---------------------------------------------------------------- the OpenAPI subset

const OPERATIONS = ['get', 'post', 'put', 'patch', 'delete', 'head', 'options'];

const normalPath = (path: string) => {
	const p = path.replace(/\{\{/g, '{').replace(/\}\}/g, '}');
	return p.length > 1 ? p.replace(/\/+$/, '') : p;
};

const pathMatches = (endpointPath: string, docPath: string) => {
	const e = normalPath(endpointPath);
	const d = normalPath(docPath);
	return e === d || (d !== '/' && e.endsWith(d));
};

export interface RemovedOperation {
	method: string;
	path: string;
	summary?: string;
	description?: string;
	parameters?: { name: string; location: string; required?: boolean; type?: string }[];
	body?: { contentType?: string; required?: boolean; fields?: string[] } | null;
	responses?: { status: string; contentType?: string | null }[];
}

const pointerSegments = (pointer: string) => pointer.slice(2).split('/').map((s) => s.replace(/~1/g, '/').replace(/~0/g, '~'));

/** What a local `$ref` names, through own properties only: a pointer through a prototype key names nothing. */
function resolvePointer(doc: unknown, pointer: string): { found: boolean; value?: unknown } {
	let node = doc;
	for (const segment of pointerSegments(pointer)) {
		if (Array.isArray(node) && /^\d+$/.test(segment) && Number(segment) < node.length) node = node[Number(segment)];
		else if (isObject(node) && isPlainKey(segment) && Object.hasOwn(node, segment)) node = node[segment];
		else return { found: false };
	}
	return { found: true, value: node };
}

function placeAt(target: Record<string, unknown>, pointer: string, value: unknown): void {
	const segments = pointerSegments(pointer);
	if (!segments.every(isPlainKey)) return;
	let node = target;
	for (const s of segments.slice(0, -1)) {
		if (!isObject(ownProperty(node, s))) node[s] = {};
		node = node[s] as Record<string, unknown>;
	}
	node[segments[segments.length - 1]!] = JSON.parse(JSON.stringify(value ?? null));
}

function localRefs(value: unknown, out: string[]): void {
	if (Array.isArray(value)) value.forEach((v) => localRefs(v, out));
	else if (isObject(value)) {
		for (const [k, v] of Object.entries(value)) {
			if (k === '$ref' && typeof v === 'string' && v.startsWith('#/')) out.push(v);
			else localRefs(v, out);
		}
	}
}

/** The part of an OpenAPI document that the endpoints use, with the components they reach. */
export function openApiSubset(
	document: unknown,
	endpoints: { method: string; path: string }[],
	removed: RemovedOperation[]
): { subset: Record<string, unknown>; rebuilt: number } {
	const doc = isObject(document) ? document : {};
	const subset: Record<string, unknown> = {};
	for (const key of ['openapi', 'swagger', 'info', 'servers', 'host', 'basePath', 'schemes', 'security']) {
		if (Object.hasOwn(doc, key)) subset[key] = JSON.parse(JSON.stringify(doc[key]));
	}
	if (!Object.hasOwn(doc, 'openapi') && !Object.hasOwn(doc, 'swagger')) subset.openapi = '3.0.3';
	if (!Object.hasOwn(doc, 'info')) subset.info = { title: 'Extracted', version: '0' };
	const paths: Record<string, Record<string, unknown>> = {};
	const securityNames: string[] = [];
	const noteSecurity = (security: unknown) => {
		if (!Array.isArray(security)) return;
		for (const req of security) if (isObject(req)) for (const name of Object.keys(req)) if (!securityNames.includes(name)) securityNames.push(name);
	};
	const docPaths = isObject(doc.paths) ? doc.paths : {};
	for (const [path, item] of plainEntries(docPaths)) {
		if (!isObject(item)) continue;
		const kept: Record<string, unknown> = {};
		for (const key of ['summary', 'description', 'servers', 'parameters']) if (Object.hasOwn(item, key)) kept[key] = JSON.parse(JSON.stringify(item[key]));
		let added = false;
		for (const op of OPERATIONS) {
			if (!Object.hasOwn(item, op) || item[op] === undefined || item[op] === null) continue;
			if (!endpoints.some((e) => e.method.toLowerCase() === op && pathMatches(e.path, path))) continue;
			kept[op] = JSON.parse(JSON.stringify(item[op]));
			added = true;
			if (isObject(item[op])) noteSecurity((item[op] as Record<string, unknown>).security);
		}
		if (added) paths[path] = kept;
	}
	let rebuilt = 0;
	for (const r of removed) {
		const op = r.method.toLowerCase();
		if (!OPERATIONS.includes(op)) continue;
		const at = normalPath(r.path);
		if (!isPlainKey(at)) continue;
		const item = (paths[at] ??= {});
		if (op in item) continue;
		const operation: Record<string, unknown> = {};
		if (r.summary) operation.summary = r.summary;
		if (r.description) operation.description = r.description;
		if (r.parameters?.length) {
			operation.parameters = r.parameters.map((p) => ({
				name: p.name,
				in: p.location,
				...(p.required || p.location === 'path' ? { required: true } : {}),
				schema: { type: p.type || 'string' }
			}));
		}
		if (r.body) {
			operation.requestBody = {
				...(r.body.required ? { required: true } : {}),
				content: { [r.body.contentType ?? 'application/json']: { schema: { type: 'object', properties: Object.fromEntries((r.body.fields ?? []).map((f) => [f, {}])) } } }
			};
		}
		const responses: Record<string, unknown> = {};
		for (const resp of r.responses ?? []) {
			if (isPlainKey(resp.status)) responses[resp.status] = { description: '', ...(resp.contentType ? { content: { [resp.contentType]: { schema: {} } } } : {}) };
		}
		operation.responses = Object.keys(responses).length > 0 ? responses : { default: { description: '' } };
		item[op] = operation;
		rebuilt++;
	}
	subset.paths = paths;
	noteSecurity(doc.security);
	const queue: string[] = [];
	localRefs(paths, queue);
	for (const name of securityNames) {
		for (const pointer of [`#/components/securitySchemes/${name}`, `#/securityDefinitions/${name}`]) {
			if (resolvePointer(doc, pointer).found && !queue.includes(pointer)) queue.push(pointer);
		}
	}
	const visited = new Set<string>();
	while (queue.length > 0) {
		const pointer = queue.shift()!;
		if (visited.has(pointer)) continue;
		visited.add(pointer);
		const { found, value } = resolvePointer(doc, pointer);
		if (!found) continue;
		placeAt(subset, pointer, value);
		const inner: string[] = [];
		localRefs(value, inner);
		for (const ref of inner) if (!visited.has(ref) && !queue.includes(ref)) queue.push(ref);
	}
	if (isObject(subset.components) && isObject(doc.components)) {
		const taken = subset.components as Record<string, unknown>;
		const ordered: Record<string, unknown> = {};
		for (const [section, entries] of plainEntries(doc.components)) {
			if (!Object.hasOwn(taken, section)) continue;
			const mine = taken[section];
			if (!isObject(entries) || !isObject(mine)) ordered[section] = mine;
			else ordered[section] = Object.fromEntries(Object.keys(entries).filter((k) => isPlainKey(k) && Object.hasOwn(mine, k)).map((k) => [k, mine[k]]));
		}
		for (const section of Object.keys(taken)) if (!Object.hasOwn(ordered, section)) ordered[section] = taken[section];
		subset.components = ordered;
	}
	return { subset, rebuilt };
}
