// The page's layers of one send: auth reference, variables, pre-run chain, headers, query, route
// binding and settings layers, turned into the arguments of the send commands.
import { errorText } from '$lib/app/toast';
import { ChainRunFailure, type AgentReply, type RouteArgs, type RunChainArgs, type SendRequestArgs } from '$lib/ipc';
import type { AuthInject, InlineAuth, Request } from '$lib/tabs/request';
import type { HistoryDb } from '$lib/history/db';
import { findEndpoint } from './conformance';
import { nodeName } from '$lib/chains/layout';
import type { Chain } from '$lib/chains/model';
import { chainNodeRuns, type HistoryRow } from './history';
import { sendTarget, type HostReader } from './target';
import type { ApiProvider, DeclaredField, RequestDefaults, RouteBinding, SentAuth } from './types';

export { layerVariables } from './target';

export interface AuthProviderDoc {
	name: string;
	config?: { userId?: string; [key: string]: unknown };
	senders?: { id: string; label?: string; tenant?: string }[];
}

export interface ChainDoc {
	name: string;
	[key: string]: unknown;
}

/** What preparation reads of the rest of the page. */
export interface SendEnv {
	activeVariables(): Record<string, string>;
	defaultHeaders(): Record<string, string>;
	workspaceDir(): string | null;
	projectId(): string | null;
	authProvider(name: string): Promise<AuthProviderDoc | undefined>;
	chains(): Promise<ChainDoc[]>;
	runChain(args: RunChainArgs): Promise<unknown>;
	/** Writes one history row; its id, or null without a database. */
	record(row: HistoryRow): Promise<number | null>;
	/** The open history connection a send may write its own row through, and whether rows keep bodies; null without one. */
	historyConnection?(): Promise<{ db: string; keepBody: boolean } | null>;
	/** The project database, for drift findings. */
	db: HistoryDb;
	/** The native URL reader, for the host a history row names; the bridge's when absent. */
	hosts?: HostReader;
}

export interface SendContext {
	provider: ApiProvider | null;
	folder: RequestDefaults | null;
	folderName: string | null;
	pathVars: Record<string, string>;
	sendId?: string | null;
	envVariables?: Record<string, string>;
	/** Who sent; with `hideSentCredentials` (an agent, who may read the reply and its row back), the send answers without the credentials it carried. */
	history?: { source: string; sourceDetail?: unknown; hideSentCredentials?: boolean };
	/** An agent's call whose plain result the send that writes its own row may answer itself. */
	agentReply?: AgentReply;
	/** The optional query parameters of the endpoint the request was generated from: left empty, they are not sent. */
	optionalQuery?: string[];
}

export interface AuthResolution {
	provider: string | null;
	sender: string | null;
	org: string | null;
	inject: AuthInject | null;
	inline: InlineAuth | null;
}

export interface SettingsArgs {
	settings: unknown;
	scripts: unknown;
	sendSettings: {
		collection: unknown;
		collectionName: string | null;
		provider: unknown;
		providerName: string | null;
		scripts: unknown;
	};
}

export interface PreparedSend {
	args: SendRequestArgs;
	sentAuth: SentAuth | null;
	headers: Record<string, string>;
	envVariables: Record<string, string>;
	auth: AuthResolution;
	route: RouteBinding | null;
	routeArgs: Required<Pick<RouteArgs, 'routeMatcher' | 'routeUpstream' | 'routeGatewayUrl'>>;
	settingsArgs: SettingsArgs;
	requestJson: string;
}

const NO_AUTH: AuthResolution = { provider: null, sender: null, org: null, inject: null, inline: null };
const blank = (text: string | null | undefined) => (text ?? '').trim() === '';

/** "**" any characters, "*" any but "/", the rest literally, over the whole path. */
export function globMatches(pattern: string, path: string): boolean {
	const source = pattern
		.split('**')
		.map((part) => part.split('*').map((p) => p.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('[^/]*'))
		.join('.*');
	return new RegExp(`^${source}$`).test(path);
}

/** The path the provider's auth rules see: after the first "}}", no host, query or fragment. */
export function rulePath(url: string): string {
	const close = url.indexOf('}}');
	let rest = close === -1 ? url : url.slice(close + 2);
	rest = rest.replace(/^[a-z]+:\/\/[^/]*/i, '').split(/[?#]/)[0]!;
	return rest.startsWith('/') ? rest : `/${rest}`;
}

export function resolveAuthRef(
	req: Request,
	providerAuth: ApiProvider['auth'] | null | undefined,
	folderAuth: Request['auth'] | null | undefined
): AuthResolution {
	const own = req.auth;
	if (own?.provider === '@none') return NO_AUTH;
	if (own && !blank(own.provider)) {
		return { provider: own.provider, sender: own.sender ?? null, org: blank(own.org) ? null : own.org!, inject: own.inject ?? null, inline: null };
	}
	// A placement alone is the request's own credential, written with its variables.
	if (own?.inline || own?.inject) return { ...NO_AUTH, inline: own.inline ?? null, inject: own.inject ?? null };
	if (providerAuth?.provider) {
		const path = rulePath(req.url);
		const rule = providerAuth.rules?.find((r) => globMatches(r.match, path));
		if (rule?.none) return NO_AUTH;
		const provider = rule?.provider ?? providerAuth.provider;
		const sender = rule?.sender ?? (provider === providerAuth.provider ? (providerAuth.defaultSender ?? null) : null);
		return { ...NO_AUTH, provider, sender, org: blank(own?.org) ? null : own!.org! };
	}
	if (!folderAuth) return NO_AUTH;
	const folderProvider = blank(folderAuth.provider) ? null : folderAuth.provider;
	return {
		provider: folderProvider,
		sender: folderAuth.sender ?? null,
		org: blank(folderAuth.org) ? null : folderAuth.org!,
		inject: folderAuth.inject ?? null,
		inline: folderProvider === null ? (folderAuth.inline ?? null) : null
	};
}

export function sentAuthOf(req: Request, auth: AuthResolution, doc: AuthProviderDoc | undefined): SentAuth | null {
	if (auth.provider === null) return null;
	const senderId = auth.sender ?? doc?.config?.userId;
	const out: SentAuth = { provider: auth.provider };
	if (senderId) {
		out.sender = senderId;
		const sender = doc?.senders?.find((s) => s.id === senderId);
		const label = sender?.label || senderId;
		out.senderLabel = sender?.tenant ? `${label} (${sender.tenant})` : label;
	}
	if (auth.org) out.org = auth.org;
	if (auth.sender === null) out.senderDefaulted = true;
	return out;
}

export type ScriptPhase = 'pre' | 'post';
export interface ScriptOrigin {
	phase: ScriptPhase;
	code: string | null;
	origin: 'request' | 'overridden' | 'collection' | 'none';
	inherited: string | null;
}

export function scriptOrigin(
	phase: ScriptPhase,
	scripts: Request['scripts'] | null | undefined,
	folderScripts: RequestDefaults['scripts'] | null | undefined
): ScriptOrigin {
	const inherited = blank(folderScripts?.[phase]) ? null : folderScripts![phase]!;
	const own = scripts?.[phase];
	if (!blank(own)) return { phase, code: own!, origin: 'request', inherited };
	if (scripts && Object.hasOwn(scripts, phase) && inherited !== null) return { phase, code: null, origin: 'overridden', inherited };
	if (inherited !== null) return { phase, code: inherited, origin: 'collection', inherited };
	return { phase, code: null, origin: 'none', inherited };
}

/** The variable names a script sets with `mrv.setVar` and a literal name. */
export function scriptSetVariables(code: string | null | undefined): string[] {
	const names: string[] = [];
	for (const match of (code ?? '').matchAll(/\bmrv\s*\.\s*setVar\s*\(\s*(?:'([^'\\\n]*)'|"([^"\\\n]*)"|`([^`\\$\n]*)`)/g)) {
		const name = match[1] ?? match[2] ?? match[3]!;
		if (!names.includes(name)) names.push(name);
	}
	return names;
}

/** The URL's double-brace names that neither the environment, the tab's path variables nor the request's own script define. */
export function unresolvedVariables(url: string, env: Record<string, string>, pathVars: Record<string, string>, scriptSet: string[] = []): string[] {
	const names: string[] = [];
	for (const match of url.matchAll(/\{\{\s*([\w.-]+)\s*\}\}/g)) {
		const name = match[1]!;
		if (!names.includes(name)) names.push(name);
	}
	return names.filter((n) => !Object.hasOwn(env, n) && !Object.hasOwn(pathVars, n) && !scriptSet.includes(n));
}

/** Later layers replace a member of exactly the same name. */
export const mergeLayers = (...layers: (Record<string, string> | null | undefined)[]): Record<string, string> =>
	Object.assign({}, ...layers.map((l) => l ?? {}));

interface ChainFailureInfo {
	nodeId: string;
	region?: string;
	message: string;
	handled?: boolean;
}
interface ChainResult {
	status?: string;
	variables?: Record<string, string>;
	failures?: ChainFailureInfo[];
	nodes?: Record<string, unknown>[];
}

function describeFailures(failures: ChainFailureInfo[], status: string | undefined, nameOf: (nodeId: string) => string): { at: string; error: string } {
	if (failures.length === 0) return { at: '', error: status === 'timedOut' ? 'Chain timed out.' : 'Chain reported a failure.' };
	const first = failures[0]!;
	const node = failures.find((f) => !f.handled)?.nodeId ?? first.nodeId;
	const more = failures.length > 1 ? ` (+${failures.length - 1} more)` : '';
	const teardown = first.region === 'teardown' ? ' (teardown)' : '';
	return { at: ` at "${nameOf(node)}"`, error: `${nameOf(first.nodeId)}${teardown}: ${first.message}${more}` };
}

// A chain read from disk may be malformed; its nodes are then named by their ids.
const namerOf = (chain: ChainDoc) => (nodeId: string) => (Array.isArray(chain.nodes) ? nodeName(chain as unknown as Chain, nodeId) : nodeId);

const chainSucceeded = (result: ChainResult) => {
	if (result.status === 'passed') return true;
	if (result.status === 'timedOut' || result.status === 'stopped') return false;
	const failures = result.failures ?? [];
	return failures.length > 0 && failures.every((f) => f.region === 'teardown');
};

async function recordChainNodes(env: SendEnv, chain: ChainDoc, nodes: Record<string, unknown>[] | undefined, client?: string) {
	for (const row of chainNodeRuns(chain.name, nodes ?? [], client, namerOf(chain))) await env.record(row).catch(() => null);
}

/** Runs the request's pre-run chain; the variables it adds, or the failure text. */
async function runPrerunChain(env: SendEnv, name: string, vars: Record<string, string>, client?: string): Promise<{ vars: Record<string, string> } | { error: string }> {
	const chain = (await env.chains().catch(() => [])).find((c) => c.name === name);
	if (!chain) return { error: `Pre-run chain "${name}" not found in .morvane/chains.` };
	let result: ChainResult;
	try {
		result = (await env.runChain({
			onlyTarget: false,
			chain,
			envVariables: vars,
			workspaceDir: env.workspaceDir(),
			projectId: env.projectId()
		})) as ChainResult;
	} catch (reason) {
		if (reason instanceof ChainRunFailure) {
			await recordChainNodes(env, chain, reason.outcome.nodes, client);
			const at = reason.failedNode ? ` at "${namerOf(chain)(reason.failedNode)}"` : '';
			return { error: `Pre-run chain "${name}" failed${at}: ${reason.message}` };
		}
		return { error: `Pre-run chain "${name}" failed: ${errorText(reason)}` };
	}
	await recordChainNodes(env, chain, result.nodes, client);
	if (!chainSucceeded(result)) {
		const { at, error } = describeFailures(result.failures ?? [], result.status, namerOf(chain));
		const verb = result.status === 'timedOut' ? 'timed out' : 'failed';
		return { error: `Pre-run chain "${name}" ${verb}${at}: ${error}` };
	}
	return { vars: result.variables ?? {} };
}

// The declared fields in the native record's shape, which names the type label `schemaType`.
function nativeFields(fields: DeclaredField[] | undefined): unknown[] {
	return (fields ?? []).map((f) => ({
		name: f.name,
		schemaType: f.type ?? '',
		required: f.required ?? false,
		...(f.writeOnly ? { writeOnly: true } : {}),
		children: nativeFields(f.children)
	}));
}

function specResponsesFor(req: Request, provider: ApiProvider | null) {
	if (!req.tests?.some((t) => t.op === 'schema')) return null;
	const responses = findEndpoint(provider, req.method, req.url)?.responses;
	return responses ? responses.map((r) => ({ status: r.status, fields: nativeFields(r.fields) })) : null;
}

export type Prepared = { prepared: PreparedSend } | { error: string };

/**
 * The send's arguments. A send with no auth provider to read and no pre-run chain to run has them
 * at once, not a turn later: its call then leaves before the page redraws for it.
 */
export function prepareSend(env: SendEnv, req: Request, ctx: SendContext): Prepared | Promise<Prepared> {
	const requestJson = JSON.stringify(req);
	const auth = resolveAuthRef(req, ctx.provider?.auth, ctx.folder?.auth);
	if (!auth.provider && !req.prerunChain) {
		const target = sendTarget(req, ctx, env.activeVariables());
		return assemble(env, req, ctx, { requestJson, auth, sentAuth: sentAuthOf(req, auth, undefined), route: target.route, vars: target.vars });
	}
	return (async () => {
		const doc = auth.provider ? await env.authProvider(auth.provider).catch(() => undefined) : undefined;
		const sentAuth = sentAuthOf(req, auth, doc);
		const target = sendTarget(req, ctx, env.activeVariables());
		let vars = target.vars;
		if (req.prerunChain) {
			// Chain rows of an agent's send name the agent's client.
			const detail = ctx.history?.source === 'mcp' ? (ctx.history.sourceDetail as { client?: unknown } | undefined) : undefined;
			const outcome = await runPrerunChain(env, req.prerunChain, vars, typeof detail?.client === 'string' ? detail.client : undefined);
			if ('error' in outcome) return outcome;
			vars = { ...vars, ...outcome.vars };
		}
		return assemble(env, req, ctx, { requestJson, auth, sentAuth, route: target.route, vars });
	})();
}

function assemble(
	env: SendEnv,
	req: Request,
	ctx: SendContext,
	{ requestJson, auth, sentAuth, route, vars }: { requestJson: string; auth: AuthResolution; sentAuth: SentAuth | null; route: PreparedSend['route']; vars: Record<string, string> }
): Prepared {
	const headers = mergeLayers(env.defaultHeaders(), ctx.folder?.headers, req.headers);
	const query = mergeLayers(ctx.folder?.query, req.query);
	for (const name of ctx.optionalQuery ?? []) if (query[name] === '') delete query[name];
	const routeArgs = {
		routeMatcher: route?.matcher ?? null,
		routeUpstream: route?.upstream ?? null,
		routeGatewayUrl: route?.gatewayUrl ?? null
	};
	const settingsArgs: SettingsArgs = {
		settings: req.settings ?? null,
		scripts: req.scripts ?? null,
		sendSettings: {
			collection: ctx.folder?.settings ?? null,
			collectionName: ctx.folderName ?? null,
			provider: ctx.provider?.settings ?? null,
			providerName: ctx.provider?.name ?? null,
			scripts: ctx.folder?.scripts ?? null
		}
	};
	const args: SendRequestArgs = {
		method: req.method,
		url: req.url,
		query,
		headers,
		body: req.body ?? null,
		envVariables: vars,
		authProvider: auth.provider,
		authSender: auth.sender,
		authOrg: auth.org,
		authInject: auth.inject,
		authInline: auth.inline,
		workspaceDir: env.workspaceDir(),
		projectId: env.projectId(),
		useCookieJar: req.useCookieJar ?? null,
		tests: req.tests?.length ? req.tests : null,
		// Errors of the send name the request they came from.
		requestName: req.name || null,
		...(ctx.history?.hideSentCredentials ? { hideSentCredentials: true } : {}),
		specResponses: specResponsesFor(req, ctx.provider),
		...routeArgs,
		...settingsArgs
	};
	return { prepared: { args, sentAuth, headers, envVariables: vars, auth, route, routeArgs, settingsArgs, requestJson } };
}
