// send_request: an agent's send through the page's own send road, with polling and shaping.
import { authClaims, hideSentCredentials } from '$lib/ipc/commands';
import { dispatchSend } from '$lib/send/dispatch';
import { resolveAuthRef, type SendContext } from '$lib/send/prepare';
import { gatewayOf, layerVariables, routeOf, routedHost, sendTarget } from '$lib/send/target';
import type { RequestDefaults, SendResponse, SentAuth } from '$lib/send/types';
import { sendProviderOf, optionalQueryOf } from '$lib/providers/endpoints';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import type { Request } from '$lib/tabs/request';
import { requireApproval } from './approvals.svelte';
import { serializeByClient } from './limits';
import { displayFields } from './policy';
import { ToolError, argsOf, isObject, num, str } from './errors';
import {
	endpointById,
	bodyFiles,
	bodyFilesField,
	normalizeBody,
	normalizeInlineRequest,
	normalizeStrings,
	requireProject,
	targetOf
} from './common';
import {
	agentBodyCap,
	isCompileError,
	lastAgentResponse,
	asksNoShaping,
	precheckFilters,
	runCache,
	shapeBody,
	shapeFilters,
	testsSummary,
	validateShape,
	type JqEvaluator,
	type Shape
} from './shaping';
import { collectionsHolding, credentialHostRefusal, knownHosts, orgHostRefusal, overrideRefusals } from './lookups';
import { toolStores } from './stores';
import type { AgentCall, CallContext } from './types';

interface Poll {
	waitUntil: string;
	timeoutSecs: number;
	intervalSecs: number;
}

interface PreparedAgentSend {
	req: Request;
	provider: ApiProvider | null;
	host: string | null;
	knownHost: boolean;
	environment: string | null;
	shape: Shape;
	poll: Poll | null;
	ctx: SendContext;
	/** The project files the body uploads. */
	files: string[];
}

const SAFE = new Set(['GET', 'HEAD', 'OPTIONS']);
const PATH_VARS_ONLY = "pathVars fill the URL's path parameters only";
const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

export { hostOf } from './lookups';

/** Whether a poll may re-send the request: reads only. */
export function repeatable(req: Request): string | null {
	const protocol = req.protocol ?? 'http';
	if (protocol === 'graphql') {
		const query = (req.graphql?.query ?? '').replace(/#[^\n]*/g, '').trimStart();
		return /^(mutation|subscription)\b/.test(query) ? 'a GraphQL mutation' : null;
	}
	if (protocol === 'grpc' || protocol === 'mcp' || !SAFE.has(req.method.toUpperCase())) return `${protocol} ${req.method}`;
	return null;
}

/** The organisation a token's claims carry. */
export function tokenOrgOf(claims: unknown): string | null {
	if (!isObject(claims)) return null;
	const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
	const o = claims.o;
	const organization = claims.organization;
	let org: string | null = null;
	if (typeof organization === 'string') org = text(organization);
	else if (Array.isArray(organization)) org = text(organization.filter((x) => typeof x === 'string').join(', '));
	else if (isObject(organization)) org = text(Object.keys(organization).join(', '));
	return (
		text(claims.org_id) ??
		(isObject(o) ? text(o.id) : null) ??
		org ??
		text(claims['firebase.tenant']) ??
		text(claims.tenant_id) ??
		text(claims.tenantId) ??
		text(claims.tenant) ??
		text(claims.tid)
	);
}

/** Whether `waitUntil` holds on a body; a fatal error stops the poll. */
export async function pollHolds(jq: JqEvaluator, body: string, filter: string): Promise<{ ok: boolean; error?: string; fatal?: boolean }> {
	try {
		const [outcome] = await jq(body, [filter]);
		if (outcome?.error !== undefined && outcome.error !== null) return { ok: false, error: outcome.error, fatal: isCompileError(outcome.error) };
		const outputs = outcome?.outputs ?? [];
		return { ok: outputs.length > 0 && outputs.every((o) => o !== false && o !== null) };
	} catch (error) {
		return { ok: false, error: error instanceof Error ? error.message : String(error) };
	}
}

function readPoll(args: Record<string, unknown>): Poll | null {
	const waitUntil = str(args, 'waitUntil');
	if (waitUntil === undefined) {
		if ('timeoutSecs' in args || 'intervalSecs' in args) throw new ToolError('timeoutSecs/intervalSecs only apply together with waitUntil');
		return null;
	}
	const clamp = (value: number | undefined, fallback: number, max: number) => Math.min(max, Math.max(1, Math.floor(value ?? fallback)));
	return { waitUntil, timeoutSecs: clamp(num(args, 'timeoutSecs'), 60, 300), intervalSecs: clamp(num(args, 'intervalSecs'), 2, 60) };
}

async function prepare(call: AgentCall, jq: JqEvaluator): Promise<PreparedAgentSend> {
	const project = requireProject(toolStores.project());
	const args = argsOf(call.args);
	const endpointId = str(args, 'endpointId');
	const inline = isObject(args.request) ? args.request : undefined;
	if (endpointId === undefined && inline === undefined) throw new ToolError('pass either endpointId or request');
	let req: Request;
	let provider: ApiProvider | null = null;
	let optionalQuery: string[] = [];
	if (endpointId !== undefined) {
		const found = endpointById(toolStores.providers.providers, endpointId);
		provider = found.provider;
		req = copy(found.endpoint.request);
		optionalQuery = optionalQueryOf(found.endpoint);
	} else {
		req = normalizeInlineRequest(inline!) as unknown as Request;
	}
	const ctxPathVars: Record<string, string> = {};
	if (isObject(args.overrides)) {
		const o = args.overrides;
		if ('query' in o) req.query = { ...(req.query ?? {}), ...normalizeStrings(o.query) } as Request['query'];
		if ('headers' in o) req.headers = { ...(req.headers ?? {}), ...normalizeStrings(o.headers) };
		if ('body' in o) {
			const body = normalizeBody(o.body);
			if (body) req.body = body;
			else delete req.body;
		}
		if ('pathVars' in o) Object.assign(ctxPathVars, normalizeStrings(o.pathVars));
	}
	const files = bodyFiles(req.body, project.folder, endpointId === undefined ? 'request.body' : 'the body');
	// Session defaults fill what the call leaves out.
	let environmentArg = str(args, 'environment');
	let senderArg = str(args, 'sender');
	let orgArg = str(args, 'org');
	const authName = req.auth?.provider ?? provider?.auth?.provider;
	const defaults = argsOf(call.agentSession?.defaults);
	const fromSession = (key: string) => str(defaults, key);
	if (environmentArg === undefined) environmentArg = fromSession('environment');
	const sessionProvider = fromSession('authProvider');
	if (authName && authName !== '@none' && (sessionProvider === undefined || sessionProvider === authName)) {
		senderArg ??= fromSession('sender');
		orgArg ??= fromSession('org');
	}
	const envs = toolStores.environments;
	let envVariables: Record<string, string> | undefined;
	if (environmentArg !== undefined) {
		const chosen = envs.options.find((o) => o.name === environmentArg);
		if (!chosen) throw new ToolError(`unknown environment: ${environmentArg}`);
		envVariables = { ...chosen.variables };
	}
	if (senderArg !== undefined || orgArg !== undefined) {
		if (!authName || authName === '@none') {
			throw new ToolError(`${senderArg !== undefined ? 'sender' : 'org'} given but the request has no auth provider to apply it to`);
		}
		req.auth = { ...(req.auth ?? {}), provider: authName, ...(senderArg !== undefined ? { sender: senderArg } : {}), ...(orgArg !== undefined ? { org: orgArg } : {}) };
	}
	const shape = validateShape(args, true);
	const poll = readPoll(args);
	if (poll) {
		const not = repeatable(req);
		if (not !== null) {
			throw new ToolError(`waitUntil re-sends the request, so it is only allowed for GET/HEAD/OPTIONS or a GraphQL query — not ${not}`);
		}
	}
	await precheckFilters(shapeFilters(shape, poll?.waitUntil), jq);

	let folder: RequestDefaults | null = null;
	let folderName: string | null = null;
	const vars = envVariables ?? envs.activeVariables;
	if (endpointId === undefined) {
		const holders = [...(await collectionsHolding(req))];
		const collection = holders.length === 1 ? toolStores.collections.loaded[holders[0]!] : undefined;
		if (collection) {
			folder = (collection.defaults as RequestDefaults | undefined) ?? null;
			folderName = collection.name ?? null;
		}
	}
	// The user's own layers: what decides a host and what the known hosts are read under.
	const userVars = layerVariables(folder?.variables, vars, {});
	const refused = await overrideRefusals(Object.keys(ctxPathVars), [req.url, gatewayOf(routeOf(req, provider))], userVars, 'overrides.pathVars', PATH_VARS_ONLY);
	if (refused.length > 0) throw new ToolError(refused.join('\n'));
	const ctx: SendContext = {
		provider: provider ? sendProviderOf(provider) : null,
		folder,
		folderName,
		pathVars: ctxPathVars,
		sendId: null,
		optionalQuery,
		...(envVariables ? { envVariables } : {})
	};
	const [host, known] = await Promise.all([
		routedHost(req, sendTarget(req, ctx, envs.activeVariables), toolStores.routes.matchers(), toolStores.routes.preview, toolStores.hosts),
		knownHosts(userVars)
	]);
	const knownHost = host !== null && known.has(host);
	const auth = resolveAuthRef(req, ctx.provider?.auth, folder?.auth);
	const refusal = (await orgHostRefusal(auth.provider, orgArg)) ?? credentialHostRefusal(auth, host, known);
	if (refusal) throw new ToolError(refusal);
	return { req, provider, host, knownHost, environment: environmentArg ?? envs.activeName, shape, poll, ctx, files };
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function execute(call: AgentCall, context: CallContext, p: PreparedAgentSend, jq: JqEvaluator): Promise<Record<string, unknown>> {
	const origin: Record<string, unknown> = { client: call.client, tool: 'send_request', ...(p.host ? { host: p.host } : {}) };
	if (call.agentSession) origin.agentSession = call.agentSession.id;
	const cap = agentBodyCap();
	// A result of the reply's status and whole body needs nothing of the page: the send hands it to
	// the agent itself, with its row's id, and the page only logs the call.
	const plain = !p.poll && !p.shape.verbose && asksNoShaping(p.shape);
	const ctx: SendContext = {
		...p.ctx,
		history: { source: 'mcp', sourceDetail: origin, hideSentCredentials: true },
		...(plain ? { agentReply: { id: call.id, bodyCap: cap } } : {})
	};
	// Kept the moment the reply is in: an agent the send answered itself may already be reading
	// the run or the last response back.
	let kept = false;
	const keep = (response: SendResponse, _auth: SentAuth | null, runId: number | null) => {
		if (runId === null) return;
		kept = true;
		runCache.put(runId, response as never, p.req);
		lastAgentResponse.set(response as never);
	};
	const started = Date.now();
	const deadline = started + (p.poll?.timeoutSecs ?? 0) * 1000;
	let outcome = await dispatchSend(toolStores.sendHost, p.req, ctx, toolStores.bump, plain ? keep : undefined);
	let poll: Record<string, unknown> | undefined;
	if (p.poll) {
		let attempts = 1;
		while (outcome.response) {
			const held = await pollHolds(jq, outcome.response.body ?? '', p.poll.waitUntil);
			if (held.ok) {
				poll = { attempts, satisfied: true, elapsedMs: Date.now() - started };
				break;
			}
			if (held.fatal || Date.now() + p.poll.intervalSecs * 1000 > deadline) {
				poll = { attempts, satisfied: false, elapsedMs: Date.now() - started, ...(held.error !== undefined ? { lastError: held.error } : {}) };
				break;
			}
			await sleep(p.poll.intervalSecs * 1000);
			outcome = await dispatchSend(toolStores.sendHost, p.req, ctx, toolStores.bump);
			attempts += 1;
		}
	}
	const { error, auth, runId } = outcome;
	// The send answered without its credentials: an API that echoes what it got would otherwise hand
	// the agent the credential the engine placed.
	const response = outcome.response;
	logScriptConsole(call, p.req, response, error);
	if (response && runId !== null && !kept) runCache.put(runId, response as never, p.req);
	if (!response) throw new ToolError(error || 'send failed');
	if (!kept) lastAgentResponse.set(response as never);
	if (outcome.agentAnswered) context.answered = true;
	const body = await shapeBody(response.body ?? '', p.shape, jq, cap);
	let claims: unknown = undefined;
	if (auth) claims = await claimsOf(auth, p);
	const result: Record<string, unknown> = { status: response.status, durationMs: response.duration_ms, runId, ...body };
	const tests = testsSummary(response.tests, p.shape.verbose);
	if (tests !== undefined) result.tests = tests;
	if (poll) result.poll = poll;
	const as = auth ? { provider: auth.provider, ...(auth.sender ? { sender: auth.sender } : {}), ...(auth.org ? { org: auth.org } : {}), tokenOrg: tokenOrgOf(claims) } : undefined;
	if (as) result.as = as;
	if (p.shape.verbose) {
		// The native redactor has hidden every credential the send carried, in these headers too.
		result.headers = response.headers ?? {};
		const sent = response.sentRequest;
		result.sentRequest = {
			method: sent?.method ?? p.req.method,
			url: sent?.url ?? p.req.url,
			headers: (sent?.headers as Record<string, string> | null | undefined) ?? p.req.headers ?? {}
		};
		if (auth) result.auth = auth;
		if (claims !== undefined && claims !== null) result.claims = claims;
	}
	noteDetail(context, auth, as, response);
	return result;
}

/**
 * The response as an agent may read it: the native redactor hides every credential the send
 * carried (its credential headers and cookies, the cookies the reply set, its credential query
 * members, the provider's secrets) wherever and however the peer echoed it; the raw bytes are
 * left out.
 */
export async function withoutSentCredentials(response: SendResponse, auth?: SentAuth | null): Promise<SendResponse> {
	const project = toolStores.project();
	return await hideSentCredentials<SendResponse>({
		response,
		workspaceDir: project?.folder ?? null,
		projectId: project?.id ?? null,
		providerName: auth?.provider ?? null
	});
}

async function claimsOf(auth: SentAuth, p: PreparedAgentSend): Promise<unknown> {
	const project = toolStores.project();
	if (!project?.folder) return undefined;
	try {
		return await authClaims({
			workspaceDir: project.folder,
			projectId: project.id,
			providerName: auth.provider,
			envVariables: p.ctx.envVariables ?? toolStores.environments.activeVariables,
			sender: auth.senderDefaulted ? null : (auth.sender ?? null),
			org: auth.org ?? null
		});
	} catch {
		return undefined;
	}
}

function noteDetail(context: CallContext, auth: SentAuth | null, as: Record<string, unknown> | undefined, response: SendResponse): void {
	let sentPath: string | null = null;
	try {
		if (response.sentRequest?.url) {
			const path = new URL(response.sentRequest.url).pathname;
			try {
				sentPath = decodeURIComponent(path);
			} catch {
				sentPath = path;
			}
		}
	} catch {
		sentPath = null;
	}
	if (!auth && sentPath === null) return;
	const who = auth
		? {
				provider: auth.provider,
				...(auth.sender ? { sender: auth.sender } : {}),
				...(auth.senderLabel && auth.senderLabel !== auth.sender ? { senderLabel: auth.senderLabel } : {}),
				...(auth.senderDefaulted ? { senderDefaulted: true } : {}),
				...(auth.org ? { org: auth.org } : {}),
				...(as ? { tokenOrg: as.tokenOrg } : {})
			}
		: null;
	context.detail = { kind: 'send', as: who, sentPath };
}

function logScriptConsole(call: AgentCall, req: Request, response: SendResponse | null, error: string | null): void {
	try {
		let lines = response?.scriptLogs ?? [];
		if (lines.length === 0 && error) {
			const match = /\s\(log: ([\s\S]*)\)$/.exec(error);
			lines = match ? match[1]!.split(' | ').filter((m) => m !== '').map((message) => ({ source: 'script', message })) : [];
		}
		if (lines.length === 0) return;
		const n = lines.length;
		toolStores.log.call('tool', call.client, 'script console', `${req.method} ${req.url} — ${n} line${n === 1 ? '' : 's'}`, {
			ok: error === null,
			durationMs: response?.duration_ms ?? 0,
			args: null,
			result: lines.map((l) => `${l.source}: ${l.message}`).join('\n'),
			error: null
		} as never);
	} catch {
		// the log line is a courtesy
	}
}

export function sendTools(jq: () => JqEvaluator = () => toolStores.jq) {
	return {
		send_request: async (call: AgentCall, context: CallContext) => {
			const evaluator = jq();
			const p = await prepare(call, evaluator);
			const target = targetOf(p.req);
			const env = p.environment ? ` (env: ${p.environment})` : '';
			const repeats = p.poll ? ` (repeats every ${p.poll.intervalSecs} s for up to ${p.poll.timeoutSecs} s)` : '';
			const label = `send ${p.req.method} ${target}${p.host ? ` to ${p.host}` : ''}${env}${repeats}`;
			const grpc = p.req.protocol === 'grpc';
			// Uploading a project file asks first, whatever the method.
			const danger = grpc || !SAFE.has(p.req.method.toUpperCase()) || p.files.length > 0;
			context.summary = `${p.req.method} ${target}${env}`;
			const protocol = p.req.protocol;
			return requireApproval(call, label, danger, () => serializeByClient(call.client, () => execute(call, context, p, evaluator)), {
				method: p.req.method,
				...(protocol ? { protocol } : {}),
				...(p.files.length > 0 ? { uploadsFiles: true } : {}),
				environment: p.environment,
				unknownHost: !p.knownHost,
				display: {
					action: 'send a request',
					...(grpc ? {} : { method: p.req.method }),
					target,
					fields: displayFields([
						['Host', p.host, true],
						['Environment', p.environment],
						['Organization', p.req.auth?.org, true],
						['Repeats', p.poll ? `every ${p.poll.intervalSecs} s, up to ${p.poll.timeoutSecs} s, until ${p.poll.waitUntil}` : null],
						['Protocol', protocol && protocol !== 'http' ? protocol : null],
						bodyFilesField(p.files)
					])
				}
			});
		}
	};
}
