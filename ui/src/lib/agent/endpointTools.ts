// Providers and their spec endpoints: listing, describing, re-polling, and an agent's endpoint
// edits kept as overlays, refused before the gate when they touch credentials or identity.
import { stringsAndNames, type CredentialReading } from '$lib/secrets/credentials';
import { hideSentCredentials } from '$lib/ipc/commands';
import { endpointKey, endpointTitle, type FieldDoc, type ResolvedEndpoint } from '$lib/providers/endpoints';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import { historyExamples } from '$lib/history/acceptedBodies';
import { globMatches, rulePath } from '$lib/send/prepare';
import type { EndpointOverlay } from '$lib/send/overlays';
import { plainEntries } from '$lib/json/ownKeys';
import { requireApproval } from './approvals.svelte';
import { displayFields } from './policy';
import { ToolError, argsOf, errorMessage, isObject, num, str } from './errors';
import {
	bodyFilePaths,
	bodyFiles,
	bodyFilesField,
	holdsCredential,
	endpointById,
	endpointIdOf,
	endpointLabel,
	isVariableReference,
	maskedSnapshot,
	normalizeBody,
	projectFile,
	providerByArg,
	requireProject,
	sendFileRefusals,
	settingRefusal,
	stableHash,
	urlPath,
	type NamedFile
} from './common';
import { maskHeaders } from './shaping';
import { askCredentials, maskedSnapshots, toolStores } from './stores';
import type { AgentCall, CallContext } from './types';

const FIELDS = ['id', 'provider', 'method', 'path', 'summary', 'tag'] as const;
const pathOf = (e: ResolvedEndpoint) =>
	e.request.protocol === 'grpc' ? `${e.request.grpc?.service ?? ''}/${e.request.grpc?.method ?? ''}` : urlPath(e.request.url);

// ---------------------------------------------------------------- checking an agent's groups

const AGENT_GROUPS = ['body', 'query', 'headers', 'grpc', 'graphql', 'prerunChain', 'settings'];
const AGENT_SETTINGS = new Set(['timeoutMs', 'followRedirects', 'maxRedirects', 'maxResponseBytes', 'httpVersion']);
const SCANNED = new Set(['headers', 'query', 'body', 'grpc', 'graphql']);

/** Refusal lines for an agent's endpoint edit, distinct and in the order met; empty when allowed. */
export async function checkEndpointGroups(groups: Record<string, unknown>, folder: string | null = null): Promise<string[]> {
	const named = (['headers', 'query'] as const).flatMap((key) => (isObject(groups[key]) ? Object.keys(groups[key]) : []));
	const scanned = Object.entries(groups).flatMap(([key, value]) => (SCANNED.has(key) ? stringsAndNames(value).texts : []));
	const reading = await askCredentials(scanned, named);
	const credentials = reading.names;
	// A member refused for its name is not refused again for its value.
	const refusedByName = new Set<string>();
	const lines: string[] = [];
	const add = (line: string) => {
		if (!lines.includes(line)) lines.push(line);
	};
	for (const [key, value] of Object.entries(groups)) {
		if (key === 'auth') {
			add('refused: "auth" can\'t be edited by an agent — it changes whose credential the user\'s sends go. Ask the user to change it in the endpoint\'s Auth tab.');
			continue;
		}
		if (key === 'routeMatcher') {
			add('refused: "routeMatcher" can\'t be edited by an agent — it changes where the user\'s sends go. Ask the user to change it in the endpoint\'s Gateway tab.');
			continue;
		}
		if (key === 'url' || key === 'method') {
			add(`refused: "${key}" is the endpoint's identity and can't be edited; put values in path variables, query or the body`);
			continue;
		}
		if (!AGENT_GROUPS.includes(key)) {
			add(`refused: unknown group "${key}" — one of ${AGENT_GROUPS.join(', ')}`);
			continue;
		}
		if (value === null) continue;
		if (key === 'settings') {
			if (!isObject(value)) add('refused: settings must be an object');
			else
				for (const name of Object.keys(value)) {
					if (!AGENT_SETTINGS.has(name)) {
						add(
							`${settingRefusal(`settings.${name}`)}. Allowed: ${[...AGENT_SETTINGS].join(', ')}`
						);
					}
				}
			continue;
		}
		if (key === 'prerunChain') {
			if (typeof value !== 'string') add('refused: prerunChain must be a chain name');
			continue;
		}
		if (key === 'body' || key === 'grpc') {
			for (const file of key === 'body' ? bodyFilePaths(value, 'body') : descriptorFilePaths(value)) {
				try {
					projectFile(folder, file.path, file.argument);
				} catch (error) {
					add(errorMessage(error));
				}
			}
		}
		if (key === 'headers' || key === 'query') {
			if (!isObject(value)) {
				add(`refused: ${key} must be an object of strings`);
				continue;
			}
			for (const [name, v] of Object.entries(value)) {
				if (typeof v !== 'string') add(`refused: ${key}.${name} must be a string`);
				else if (credentials.has(name) && !isVariableReference(v)) {
					add(`refused: ${key}.${name} looks like a credential — use a {{variable}} or the endpoint's auth provider, never a literal`);
					refusedByName.add(`${key}.${name}`);
				}
			}
		}
		if (SCANNED.has(key)) scanLeaves(value, key, 0, reading, (line, path) => refusedByName.has(path) || add(line));
	}
	return lines;
}

/** The descriptor files a gRPC group has the send read; blank paths the send drops. */
function descriptorFilePaths(grpc: unknown): NamedFile[] {
	if (!isObject(grpc)) return [];
	return (['protoPath', 'descriptorSetPath'] as const).flatMap((name) => {
		const path = grpc[name];
		return typeof path === 'string' && path.trim() !== '' ? [{ path, argument: `grpc.${name}` }] : [];
	});
}

function scanLeaves(node: unknown, path: string, depth: number, reading: CredentialReading, add: (line: string, path: string) => void): void {
	if (depth > 12) return;
	if (typeof node === 'string') {
		if (!isVariableReference(node) && holdsCredential(reading, node)) {
			add(`refused: ${path} holds a value the secret scanner flags — use a {{variable}} instead of a literal`, path);
		}
	} else if (Array.isArray(node)) node.forEach((item, i) => scanLeaves(item, `${path}[${i}]`, depth + 1, reading, add));
	else if (isObject(node)) for (const [k, v] of Object.entries(node)) scanLeaves(v, `${path}.${k}`, depth + 1, reading, add);
}

// ---------------------------------------------------------------- summaries of overlays

export function overlaySummary(overlay: EndpointOverlay | undefined, stale: boolean) {
	if (!overlay) return undefined;
	const groups = ['query', 'headers', 'body', 'auth', 'grpc', 'graphql', 'prerunChain', 'routeMatcher', 'settings'];
	return {
		overridden: groups.filter((g) => g in overlay && overlay[g] !== null),
		removed: groups.filter((g) => g in overlay && overlay[g] === null),
		examples: overlay.examples?.length ?? 0,
		stale
	};
}


// ---------------------------------------------------------------- describing

/** A JSON example from documented body fields. */
export function schemaExample(fields: FieldDoc[]): string | null {
	if (fields.length === 0) return null;
	const byName = (name: string): string => {
		const n = name.toLowerCase();
		if (n.includes('email')) return 'user@example.com';
		if (n.includes('url') || n.includes('uri')) return 'https://example.com';
		if (n.endsWith('id')) return 'id_123';
		if (n.includes('date') || n.endsWith('at')) return '2024-01-01T00:00:00Z';
		if (n.includes('name')) return 'Example';
		return 'string';
	};
	const numberByName = (name: string) => (/count|quantity|amount|size|limit/i.test(name) ? 1 : /price/i.test(name) ? 9.99 : 0);
	const value = (f: FieldDoc, depth: number): unknown => {
		const type = f.schemaType.toLowerCase();
		if (depth >= 6) return null;
		if (type.startsWith('array')) {
			const item = f.children?.length ? Object.fromEntries(f.children.map((c) => [c.name, value(c, depth + 1)])) : byName(f.name);
			return [item];
		}
		if (f.children?.length) return Object.fromEntries(f.children.map((c) => [c.name, value(c, depth + 1)]));
		if (type.startsWith('string')) return byName(f.name);
		if (type.startsWith('integer') || type.startsWith('number')) return numberByName(f.name);
		if (type.startsWith('boolean')) return true;
		if (type.startsWith('object')) return {};
		return byName(f.name);
	};
	return JSON.stringify(Object.fromEntries(fields.map((f) => [f.name, value(f, 1)])), null, 2);
}

function authRequirement(provider: ApiProvider, e: ResolvedEndpoint): unknown {
	const auth = e.request.auth;
	if (auth?.provider === '@none') return 'none';
	if (auth?.provider) return { provider: auth.provider, ...(auth.sender ? { sender: auth.sender } : {}) };
	const binding = provider.auth;
	if (!binding?.provider) return undefined;
	const path = rulePath(e.request.url);
	const rule = (binding.rules ?? []).find((r) => globMatches(r.match, path));
	if (!rule) return { provider: binding.provider, ...(binding.defaultSender ? { sender: binding.defaultSender } : {}) };
	if (rule.none) return 'none';
	const name = rule.provider ?? binding.provider;
	const sender = rule.sender ?? (name === binding.provider ? binding.defaultSender : undefined);
	return { provider: name, ...(sender ? { sender } : {}) };
}

const IDENTIFIER = /^[A-Za-z_][A-Za-z0-9_-]*$/;

function placeholders(map: Record<string, string>, reading: CredentialReading): Record<string, string> {
	const out: Record<string, string> = {};
	for (const [key, value] of plainEntries(maskHeaders(map, reading.names))) {
		out[key] = reading.holds(value) ? (IDENTIFIER.test(key) ? `{{${key}}}` : '{{secret}}') : value;
	}
	return out;
}

/** A saved body as an agent may read it: the native redactor hides the credentials the request holds, by name and by shape. */
async function savedExample(req: ResolvedEndpoint['request'], content: string): Promise<string> {
	const hidden = await hideSentCredentials<{ content: string }>({
		response: { content, request: { ...req, body: { content } } },
		workspaceDir: null,
		projectId: null,
		providerName: null
	});
	return hidden.content;
}

async function describe(provider: ApiProvider, e: ResolvedEndpoint): Promise<Record<string, unknown>> {
	const req = e.request;
	const key = endpointKey(e);
	const overlays = toolStores.overlays;
	const overlay = overlaySummary(overlays.overlayFor(provider.id, key), overlays.overlayStale(provider.id, key));
	let exampleBody: string | undefined;
	let exampleSource: string | undefined;
	if (req.protocol !== 'grpc') {
		const [best] = await historyExamples(toolStores.db, { method: req.method, url: req.url, endpoint: { path: e.path, protocol: req.protocol } }, 1);
		if (best) [exampleBody, exampleSource] = [best.body.content, 'history'];
	}
	if (exampleBody === undefined && req.body?.content) [exampleBody, exampleSource] = [await savedExample(req, req.body.content), 'saved'];
	if (exampleBody === undefined && e.bodyDoc?.fields.length) {
		const built = schemaExample(e.bodyDoc.fields);
		if (built) [exampleBody, exampleSource] = [built, 'schema'];
	}
	const message = req.grpc?.message;
	if (exampleBody === undefined && typeof message === 'string' && message !== '') [exampleBody, exampleSource] = [await savedExample(req, message), 'saved'];
	const servers = (provider.servers ?? []).map((s) => {
		const server = s as { url?: string; description?: string; variables?: Record<string, unknown> };
		return {
			url: server.url ?? '',
			...(server.description ? { description: server.description } : {}),
			...(server.variables && Object.keys(server.variables).length > 0 ? { variables: server.variables } : {})
		};
	});
	const auth = authRequirement(provider, e);
	const members = { ...((req.query as Record<string, string> | undefined) ?? {}), ...(req.headers ?? {}) };
	const credentials = await askCredentials(Object.values(members).filter((v) => typeof v === 'string'), Object.keys(members));
	return {
		id: endpointIdOf(provider, e),
		provider: provider.id,
		servers,
		...(overlay ? { overlay } : {}),
		protocol: req.protocol ?? 'http',
		method: req.method,
		path: pathOf(e),
		url: req.url,
		summary: endpointTitle(e),
		description: e.description ?? null,
		tag: e.tag ?? null,
		parameters: e.parameters ?? [],
		...(e.bodyDoc ? { body: e.bodyDoc } : {}),
		responses: e.responses ?? [],
		...(exampleBody !== undefined ? { exampleBody, exampleSource } : {}),
		...(auth !== undefined ? { auth } : {}),
		query: placeholders((req.query as Record<string, string> | undefined) ?? {}, credentials),
		headers: placeholders(req.headers ?? {}, credentials),
		edited: overlays.isEdited(provider.id, key)
	};
}

// ---------------------------------------------------------------- listing

export interface EndpointPage {
	endpoints: Record<string, unknown>[];
	total: number;
	offset: number;
	nextOffset: number | null;
}

export function listEndpoints(providers: readonly ApiProvider[], args: Record<string, unknown>): EndpointPage {
	const providerArg = str(args, 'provider');
	const query = (str(args, 'query') ?? '').trim().toLowerCase();
	const tag = str(args, 'tag');
	const method = str(args, 'method')?.toUpperCase();
	const limit = num(args, 'limit') ?? 20;
	let fields: string[] = [...FIELDS];
	if (args.fields !== undefined && args.fields !== null) {
		if (!Array.isArray(args.fields)) throw new ToolError('"fields" must be an array of field names');
		const picked: string[] = [];
		for (const f of args.fields) {
			if (typeof f !== 'string' || !(FIELDS as readonly string[]).includes(f)) {
				throw new ToolError(`unknown field ${JSON.stringify(f)} — use any of ${FIELDS.join(', ')}`);
			}
			if (!picked.includes(f)) picked.push(f);
		}
		if (picked.length > 0) fields = picked;
	}
	const terms = query === '' ? [] : query.split(/\s+/);
	const items: { item: Record<string, unknown>; text: string; tag?: string | null; method: string }[] = [];
	for (const p of providers) {
		if (providerArg !== undefined && p.id !== providerArg && p.name !== providerArg) continue;
		for (const e of p.endpoints) {
			const item: Record<string, unknown> = {
				id: endpointIdOf(p, e),
				provider: p.id,
				method: e.request.method,
				path: pathOf(e),
				summary: endpointTitle(e)
			};
			if (e.tag) item.tag = e.tag;
			const text = [e.request.method, urlPath(e.request.url), endpointTitle(e), p.name].join(' ').toLowerCase();
			items.push({ item, text, tag: e.tag, method: e.request.method });
		}
	}
	const matching = items.filter(
		(x) => (tag === undefined || x.tag === tag) && (method === undefined || x.method === method) && terms.every((t) => x.text.includes(t))
	);
	const total = matching.length;
	const start = Math.min(total, Math.max(0, Math.floor(num(args, 'offset') ?? 0)));
	const end = Math.min(total, start + Math.max(1, Math.floor(limit)));
	const page = matching.slice(start, end).map(({ item }) => Object.fromEntries(fields.filter((f) => f in item).map((f) => [f, item[f]])));
	return { endpoints: page, total, offset: start, nextOffset: end < total ? end : null };
}

// ---------------------------------------------------------------- the tools

export async function editDetail(providerId: string, key: string, label: string, mode: 'edited' | 'reset', groups: string[], before: unknown, after: unknown) {
	const [beforeMasked, afterMasked] = await maskedSnapshots(before ?? null, after ?? null);
	return {
		kind: 'edit_endpoint',
		providerId,
		endpointId: key,
		label,
		mode,
		groups,
		before: beforeMasked,
		after: afterMasked,
		afterHash: stableHash(after ?? null),
		beforeRestorable: before === undefined || before === null || stableHash(beforeMasked) === stableHash(before)
	};
}

const required = (args: Record<string, unknown>, name: string) => {
	const value = str(args, name);
	if (value === undefined) throw new ToolError(`missing required argument: ${name}`);
	return value;
};

export function endpointTools() {
	const providers = () => toolStores.providers.providers;
	return {
		list_providers: () => {
			requireProject(toolStores.project());
			return {
				providers: providers().map((p) => ({
					id: p.id,
					name: p.name,
					kind: p.kind ?? 'openapi',
					url: p.url,
					endpointCount: p.endpoints.length,
					status: p.status
				}))
			};
		},

		list_endpoints: (call: AgentCall) => {
			requireProject(toolStores.project());
			return listEndpoints(providers(), argsOf(call.args));
		},

		describe_endpoint: async (call: AgentCall) => {
			requireProject(toolStores.project());
			const { provider, endpoint } = endpointById(providers(), required(argsOf(call.args), 'id'));
			return describe(provider, endpoint);
		},

		refresh_provider: async (call: AgentCall, context: CallContext) => {
			requireProject(toolStores.project());
			const provider = providerByArg(providers(), required(argsOf(call.args), 'provider'));
			const { id, name } = provider;
			context.summary = `refreshed ${name}`;
			return requireApproval(
				call,
				`re-poll the spec for "${name}"`,
				false,
				async () => {
					await toolStores.providers.refresh(id);
					const after = toolStores.providers.get(id);
					if (!after) throw new ToolError(`provider ${name} was removed during the refresh`);
					const warnings = (after.specWarnings ?? []).slice(0, 10);
					return {
						provider: after.id,
						status: after.status,
						endpoints: after.endpoints.length,
						pendingChanges: (after.changes ?? []).length,
						...(after.version !== null && after.version !== undefined ? { specVersion: after.version } : {}),
						...(after.error ? { error: after.error } : {}),
						...(warnings.length > 0 ? { warnings } : {})
					};
				},
				{ display: { action: 're-poll a spec', target: name, fields: [] } }
			);
		},

		edit_endpoint: async (call: AgentCall, context: CallContext) => {
			const project = requireProject(toolStores.project());
			const args = argsOf(call.args);
			const endpointId = required(args, 'endpointId');
			const { provider, endpoint } = endpointById(providers(), endpointId);
			const key = endpointKey(endpoint);
			const label = endpointLabel(endpoint.request);
			const groups = args.groups;
			if (!isObject(groups) || Object.keys(groups).length === 0) {
				throw new ToolError('pass "groups": the request groups to change, e.g. { "headers": { "X-Tenant": "{{tenant}}" } }');
			}
			const refused = (lines: string[]) => new ToolError(`nothing was changed:\n${lines.join('\n')}`);
			const refusals = await checkEndpointGroups(groups, project.folder);
			if (refusals.length > 0) throw refused(refusals);
			const chain = groups.prerunChain;
			if (typeof chain === 'string' && !toolStores.chains.chains.some((c) => c.name === chain)) {
				throw new ToolError(`unknown chain for prerunChain: ${chain} — see list_chains`);
			}
			const edit = JSON.parse(JSON.stringify(groups)) as Record<string, unknown>;
			if ('body' in edit) edit.body = normalizeBody(edit.body);
			// Every path passed the folder check above, so there is a folder whenever there is a file.
			const read = [...bodyFilePaths(edit.body, 'body'), ...descriptorFilePaths(edit.grpc)];
			const unreadable = await sendFileRefusals(project.folder ?? '', read);
			if (unreadable.length > 0) throw refused(unreadable);
			const files = 'body' in edit ? bodyFiles(edit.body, project.folder, 'body') : [];
			const names = Object.keys(edit);
			const list = names.join(', ');
			context.summary = `edited ${label} · ${list}`;
			const providerId = provider.id;
			return requireApproval(
				call,
				`change ${list} of ${label} (kept across spec polls)`,
				true,
				async () => {
					const overlays = toolStores.overlays;
					const { before, after } = overlays.applyEndpointEdit(providerId, key, edit);
					context.detail = await editDetail(providerId, key, label, 'edited', names, before, after);
					return {
						endpointId: `${providerId}:${key}`,
						changed: names,
						overlay: overlaySummary(after, overlays.overlayStale(providerId, key)) ?? null,
						note: 'Kept across spec polls. Values are not echoed back.'
					};
				},
				{
					display: {
						action: 'edit an endpoint',
						target: label,
						fields: displayFields([['Changes', list], ['Kept', 'across spec polls'], bodyFilesField(files)])
					}
				}
			);
		},

		reset_endpoint: async (call: AgentCall, context: CallContext) => {
			requireProject(toolStores.project());
			const { provider, endpoint } = endpointById(providers(), required(argsOf(call.args), 'endpointId'));
			const key = endpointKey(endpoint);
			const label = endpointLabel(endpoint.request);
			const overlays = toolStores.overlays;
			const overlay = overlays.overlayFor(provider.id, key);
			const groups = Object.keys(overlay ?? {}).filter((g) => g !== 'baseSignature' && g !== 'examples');
			if (groups.length === 0) throw new ToolError(`${label} has no edits to reset`);
			const list = groups.join(', ');
			context.summary = `reset ${label} · ${list}`;
			const providerId = provider.id;
			return requireApproval(
				call,
				`remove the edits (${list}) on ${label}`,
				true,
				async () => {
					const before = JSON.parse(JSON.stringify(overlays.overlayFor(providerId, key) ?? null)) ?? undefined;
					overlays.resetEndpoint(providerId, key);
					const now = overlays.overlayFor(providerId, key);
					const after = now ? JSON.parse(JSON.stringify(now)) : undefined;
					context.detail = await editDetail(providerId, key, label, 'reset', groups, before, after);
					return { endpointId: `${providerId}:${key}`, reset: groups, examplesKept: after?.examples?.length ?? 0 };
				},
				{ display: { action: 'remove edits from an endpoint', target: label, fields: displayFields([['Removes', list]]) } }
			);
		}
	};
}
