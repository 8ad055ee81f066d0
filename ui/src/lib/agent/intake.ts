// The page's intake of agent calls: session, rate limit, dispatch, call log and the one reply.
import { historyDb } from '$lib/history/db';
import { mcpReply, onAppEvent, type McpCall } from '$lib/ipc/commands';
import { agentCallLog, type AgentCallLog } from './callLog.svelte';
import { agentApprovals, agentRateLimits, breachNotice, currentLimits, type AgentApprovals } from './approvals.svelte';
import type { AgentRateLimits } from './limits';
import { rateKey } from './policy';
import { errorMessage, missing, ToolError } from './errors';
import { sessionTools } from './sessionTools';
import type { AgentSessionStore } from './sessions';
import type { AgentCall, CallContext, ProjectFacts, ToolBody } from './types';
import { agentSessions, liveProject } from './links';

export type { AgentCall, CallContext, ToolBody };

const SESSION_TOOLS = new Set(['start_session', 'get_session', 'list_sessions', 'end_session']);

/** The 40 built-in tools; a published tool of the same name never runs. */
export const BUILT_IN_TOOLS: ReadonlySet<string> = new Set([
	...SESSION_TOOLS,
	'get_project_summary', 'get_active_project', 'list_environments', 'set_environment', 'set_variable',
	'list_providers', 'list_endpoints', 'describe_endpoint', 'refresh_provider', 'edit_endpoint', 'reset_endpoint',
	'list_requests', 'get_request', 'import_curl', 'save_request',
	'list_auth_providers', 'list_senders', 'test_auth_provider', 'get_effective_settings', 'preview_route', 'list_cookies',
	'send_request', 'get_history', 'get_run', 'diff_runs', 'list_published_tools',
	'list_chains', 'get_chain', 'plan_prerequisites', 'run_chain', 'save_chain',
	'get_spec_changes', 'get_spec_change_log', 'get_drift', 'dismiss_drift', 'acknowledge_spec_changes'
]);

/** The published tools as the dispatcher sees them; filled by the published-tools store. */
export interface PublishedDispatch {
	has(name: string): boolean;
	run: ToolBody;
}

export interface Resources {
	list(): unknown;
	read(uri: string): unknown;
}

export interface IntakeLinks {
	sessions: AgentSessionStore;
	limits: AgentRateLimits;
	approvals: AgentApprovals;
	log: AgentCallLog;
	reply: (id: string, result: unknown, error: string | null) => Promise<void>;
	published: PublishedDispatch;
	resources: Resources;
	project: ProjectFacts;
	now: () => number;
	/** Keeps the history writes of a call back until its reply is on its way; answers the release. */
	holdWrites: () => () => void;
}

export const intakeLinks: IntakeLinks = {
	sessions: agentSessions,
	limits: agentRateLimits,
	approvals: agentApprovals,
	log: agentCallLog,
	reply: mcpReply,
	published: { has: () => false, run: () => undefined },
	resources: {
		list: () => ({ resources: [] }),
		read: (uri) => {
			throw new ToolError(`unknown resource: ${uri}`);
		}
	},
	project: liveProject,
	now: () => Date.now(),
	holdWrites: () => historyDb.holdWrites()
};

/** The bodies of the built-in tools, by name; the tool stores add theirs with `registerTools`. */
const toolTable = new Map<string, ToolBody>(
	Object.entries(
		sessionTools({
			get store() {
				return intakeLinks.sessions;
			},
			get project() {
				return intakeLinks.project;
			},
			forgetSession: (id) => intakeLinks.approvals.forgetSession(id),
			now: () => intakeLinks.now()
		})
	)
);

export function registerTools(bodies: Record<string, ToolBody>): void {
	for (const [name, body] of Object.entries(bodies)) toolTable.set(name, body);
}

let loadTools: (() => Promise<void>) | null = null;
let toolsLoaded: Promise<void> | null = null;

/** Names how the rest of the tool bodies come in; they are loaded once, before the first call needs them. */
export function setToolLoader(load: () => Promise<void>): void {
	loadTools ??= load;
}

function toolsReady(): Promise<void> {
	if (!loadTools) return Promise.resolve();
	// A failed load is tried again with the next call.
	toolsLoaded ??= loadTools().catch((failure) => {
		toolsLoaded = null;
		throw failure;
	});
	return toolsLoaded;
}

const isPublished = (name: string) => !BUILT_IN_TOOLS.has(name) && intakeLinks.published.has(name);

export async function dispatchTool(call: AgentCall, context: CallContext): Promise<unknown> {
	await toolsReady();
	const body = toolTable.get(call.name);
	if (body) return body(call, context);
	if (isPublished(call.name)) return intakeLinks.published.run(call, context);
	throw new ToolError(`unknown tool: ${call.name}`);
}

// ---------------------------------------------------------------- summaries

type Json = Record<string, unknown>;

const asObject = (v: unknown): Json => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {});
const count = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
const trimmed = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined);
const listOf = (result: Json, key: string) => (Array.isArray(result[key]) ? (result[key] as unknown[]) : undefined);
const numberOf = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
/** "[list]": {n} result(s) for the list, nothing without one. */
const results = (result: Json, key: string) => {
	const list = listOf(result, key);
	return list ? count(list.length, 'result') : undefined;
};
const join = (...parts: (string | undefined)[]) => parts.filter((p) => p !== undefined && p !== '').join(' ');

export function defaultSummary(name: string, argsValue: unknown, resultValue: unknown): string {
	const args = asObject(argsValue);
	const result = asObject(resultValue);
	const arg = (key: string) => trimmed(args[key]);
	switch (name) {
		case 'list_endpoints': {
			const endpoints = listOf(result, 'endpoints');
			const total = numberOf(result.total);
			const query = arg('query');
			return join(
				query ? `query '${query}'` : 'all endpoints',
				arg('method')?.toUpperCase(),
				arg('tag') ? `tag ${arg('tag')}` : undefined,
				endpoints ? `· ${count(endpoints.length, 'result')}` : undefined,
				endpoints && total !== undefined && total > endpoints.length ? `of ${total}` : undefined
			);
		}
		case 'describe_endpoint': {
			const method = trimmed(result.method);
			const path = trimmed(result.path);
			if (method && path) return `${method} ${path}`;
			return arg('id') ?? 'endpoint';
		}
		case 'list_requests': {
			const query = arg('query');
			const found = results(result, 'requests');
			return join(query ? `query '${query}'` : 'all saved requests', found ? `· ${found}` : undefined);
		}
		case 'get_request':
			return arg('name') ?? 'request';
		case 'list_chains':
			return results(result, 'chains') ?? 'chains';
		case 'plan_prerequisites': {
			const target = trimmed(result.target) ?? arg('endpointId') ?? 'endpoint';
			return `plan for ${target} · ${count(listOf(result, 'steps')?.length ?? 0, 'step')}`;
		}
		case 'list_environments':
			return results(result, 'environments') ?? 'environments';
		case 'list_providers':
			return results(result, 'providers') ?? 'providers';
		case 'list_auth_providers':
			return results(result, 'providers') ?? 'auth providers';
		case 'list_senders': {
			const provider = arg('provider');
			return join(provider ? `${provider} ·` : undefined, results(result, 'senders') ?? 'senders');
		}
		case 'get_drift': {
			const provider = arg('provider');
			return join(provider ? `${provider} ·` : undefined, count(listOf(result, 'findings')?.length ?? 0, 'finding'));
		}
		case 'get_active_project':
			return trimmed(result.name) ?? trimmed(result.id) ?? 'active project';
		case 'get_history': {
			const runs = results(result, 'runs');
			return runs ? join(arg('method')?.toUpperCase(), runs) : 'history';
		}
		case 'get_run': {
			const offset = numberOf(args.body_offset);
			const id = args.id ?? '?';
			return join(`run #${String(id)}`, offset !== undefined && offset > 0 ? `from ${offset}` : undefined);
		}
		case 'diff_runs': {
			const baseId = asObject(result.base).id;
			const other = baseId !== undefined ? `#${String(baseId)}` : String(args.against ?? args.other ?? '?');
			const body = asObject(result.body);
			const changes = body.compared ? `· +${numberOf(body.added) ?? 0} −${numberOf(body.removed) ?? 0}` : undefined;
			return join(`run #${String(args.id ?? '?')} vs`, other, changes);
		}
		case 'get_project_summary':
			return trimmed(result.fingerprint) ?? 'project summary';
		case 'get_spec_change_log': {
			const provider = arg('provider');
			const fresh = numberOf(result.new_since_review);
			return join(
				provider ? `${provider} ·` : undefined,
				count(listOf(result, 'changes')?.length ?? 0, 'change'),
				fresh !== undefined ? `· ${fresh} new` : undefined
			);
		}
		case 'list_published_tools':
			return `${count(numberOf(result.total) ?? 0, 'published tool')}`;
		case 'get_spec_changes':
			return results(result, 'changes') ?? 'spec changes';
		case 'import_curl': {
			const found = results(result, 'requests');
			return found ? `${found} imported` : 'curl imported';
		}
		default:
			return name;
	}
}

const CONTEXT_OR_DEFAULT = new Set([
	'refresh_provider', 'dismiss_drift', 'acknowledge_spec_changes', 'edit_endpoint', 'reset_endpoint', 'set_variable',
	...SESSION_TOOLS
]);

/** The call log's one line for a finished call. */
export function callSummary(call: Pick<McpCall, 'kind' | 'name' | 'args'>, context: CallContext, resultValue: unknown): string {
	const result = asObject(resultValue ?? {});
	const args = asObject(call.args);
	const status = numberOf(result.status);
	const withStatus = (text: string) => join(text, status !== undefined ? `→ ${status}` : undefined);
	if (call.kind === 'resource.read') return trimmed(args.uri) ?? 'resource';
	if (call.kind === 'resource.list') return `list · ${count(listOf(result, 'resources')?.length ?? 0, 'resource')}`;
	const summary = context.summary;
	switch (call.name) {
		case 'send_request':
			return withStatus(summary ?? 'send');
		case 'run_chain': {
			const nodes = listOf(result, 'nodes');
			return join(`chain ${summary ?? ''}`.trim(), nodes ? `· ${count(nodes.length, 'node')}` : undefined);
		}
		case 'set_environment': {
			const keys = listOf(result, 'keys');
			return join(`active environment → ${summary ?? trimmed(result.active) ?? '?'}`, keys ? `· ${count(keys.length, 'variable')}` : undefined);
		}
		case 'save_request':
			return `saved ${summary ?? ''}`.trim();
		case 'save_chain':
			return `saved chain ${summary ?? trimmed(result.name) ?? ''}`.trimEnd();
	}
	if (CONTEXT_OR_DEFAULT.has(call.name)) return summary ?? defaultSummary(call.name, call.args, resultValue);
	if (isPublished(call.name)) return withStatus(summary ?? call.name);
	return defaultSummary(call.name, call.args, resultValue);
}

// ---------------------------------------------------------------- per call

const NEEDS_SESSION = new Set(['send_request', 'run_chain']);

function endpointParts(args: Json): { providerId: string | null; endpointId: string | null } {
	const id = args.endpointId;
	if (typeof id !== 'string') return { providerId: null, endpointId: null };
	const colon = id.indexOf(':');
	if (colon <= 0 || colon === id.length - 1) return { providerId: null, endpointId: null };
	return { providerId: id.slice(0, colon), endpointId: id.slice(colon + 1) };
}

/** The result as plain JSON: members without a value dropped, or its text when it has no JSON form. */
function plainJson(result: unknown): unknown {
	try {
		const text = JSON.stringify(result ?? {});
		return text === undefined ? {} : JSON.parse(text);
	} catch {
		return String(result);
	}
}

export async function handleAgentCall(payload: McpCall): Promise<void> {
	// The rows the call logs (its approval, its entry) cross after its reply, in one batch.
	const release = intakeLinks.holdWrites();
	try {
		await answerCall(payload, release);
	} finally {
		release();
	}
}

async function answerCall(payload: McpCall, release: () => void): Promise<void> {
	const links = intakeLinks;
	const call: AgentCall = { ...payload, agentSession: null };
	const args = asObject(call.args);
	const context: CallContext = {};
	const started = performance.now();
	let error: string | null = null;
	let result: unknown = undefined;

	if (call.kind === 'tool' && !SESSION_TOOLS.has(call.name)) {
		const needs = NEEDS_SESSION.has(call.name) || isPublished(call.name);
		try {
			const found = await links.sessions.resolve(call.client, args, needs, links.now());
			call.agentSession = found.session;
			if (needs && !found.session) error = found.error;
			if (found.session) links.sessions.touch(found.session.id, links.now());
		} catch (failure) {
			if (needs) error = `could not read agent sessions: ${errorMessage(failure)}`;
		}
	}
	if (call.kind === 'tool') {
		const breach = links.limits.noteCall(rateKey(call), call.client, links.now(), currentLimits());
		if (breach) breachNotice(call.client, breach, links.log);
	}

	try {
		if (error !== null) throw new ToolError(error);
		if (call.kind === 'tool') result = await dispatchTool(call, context);
		else if (call.kind === 'resource.list') result = await toolsReady().then(() => links.resources.list());
		else if (call.kind === 'resource.read') {
			const uri = args.uri;
			if (typeof uri !== 'string' || uri === '') throw missing('uri');
			result = await toolsReady().then(() => links.resources.read(uri));
		} else throw new ToolError(`unknown call kind: ${String(call.kind)}`);
	} catch (failure) {
		error = errorMessage(failure);
	}

	const value = error !== null ? null : plainJson(result);
	// The agent waits for the reply alone: the call log's entry is written after it is on its way.
	const replied = context.answered ? Promise.resolve() : links.reply(call.id, value, error).catch(() => {});
	try {
		const reply = asObject(value);
		const uri = trimmed(args.uri);
		links.log.call(call.kind === 'tool' ? 'tool' : 'resource', call.client, call.kind === 'tool' ? call.name : (uri ?? call.kind), callSummary(call, context, error === null ? result : undefined), {
			ok: error === null,
			durationMs: Math.round(performance.now() - started),
			args: call.args,
			result: error === null ? value : undefined,
			error,
			session: call.session,
			clientVersion: call.clientVersion,
			agentSession: context.agentSession ?? call.agentSession?.id ?? null,
			runId: numberOf(reply.runId) ?? null,
			bytesOut: error !== null ? error.length : (JSON.stringify(value)?.length ?? 0),
			...endpointParts(args),
			detail: context.detail ?? null
		});
	} catch {
		// the reply goes out whatever the log did
	} finally {
		release();
	}
	await replied;
}

/** Listens for forwarded calls and their expiry; the stop function removes both listeners. */
export function installCallListeners(): () => void {
	const stops: (() => void)[] = [];
	try {
		stops.push(onAppEvent('mcp:call', (payload) => void handleAgentCall(payload)));
	} catch {
		// a listener that cannot register leaves the calls to the bridge's timeout
	}
	try {
		stops.push(onAppEvent('mcp:call-expired', (payload) => intakeLinks.approvals.expire(payload.id)));
	} catch {
		// as above
	}
	return () => stops.forEach((stop) => stop());
}
