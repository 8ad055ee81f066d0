// One send by the request's protocol, with its history row and, for HTTP, the spec check.
import { errorText } from '$lib/app/toast';
import { sendGraphql, sendGrpc, sendMcp, sendRequest, urlHosts, type NativeHistoryRow, type SendRequestArgs, type StreamMessage } from '$lib/ipc';
import type { Request } from '$lib/tabs/request';
import { encodeKeepingVariables } from '$lib/tabs/urlQuery';
import { checkConformance } from './conformance';
import { buildHistoryMeta, historyProtocol, type HistoryProtocol } from './history';
import { markSend } from './marks';
import { hostOf } from './target';
import { prepareSend, type PreparedSend, type SendContext, type SendEnv } from './prepare';
import type { SendResponse, SentAuth, SpecConformance } from './types';

export const WEBSOCKET_REFUSAL = 'WebSocket connects from its own editor — use Connect, not Send.';
export const CANCELLED = 'cancelled';

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

export interface SendOutcome {
	response: SendResponse | null;
	error: string | null;
	auth: SentAuth | null;
	spec: SpecConformance | null;
	runId: number | null;
	/** The reply was typed as an event stream and went to the send's stream handler, which recorded it. */
	streamed?: boolean;
	/** The send answered the agent's call itself: nobody answers it again. */
	agentAnswered?: boolean;
}

/** Gives the handler of a reply that turns out to be an event stream, when its first message comes. */
export type StreamHandoff = (prepared: PreparedSend) => (message: StreamMessage) => void;

const parseJsonArg = (text: string | undefined | null): unknown => {
	if (text == null || text.trim() === '') return null;
	try {
		return JSON.parse(text);
	} catch {
		return text;
	}
};

/**
 * The address with the Params section's query added, before any fragment: a GraphQL or MCP call
 * posts a body of its own, so its query map can only travel on the URL.
 */
export function withQuery(url: string, query: Record<string, string> | null | undefined): string {
	const pairs = Object.entries(query ?? {}).filter(([name]) => name !== '');
	if (pairs.length === 0) return url;
	const hash = url.indexOf('#');
	const [base, fragment] = hash < 0 ? [url, ''] : [url.slice(0, hash), url.slice(hash)];
	const joiner = !base.includes('?') ? '?' : base.endsWith('?') || base.endsWith('&') ? '' : '&';
	return `${base}${joiner}${pairs.map(([n, v]) => `${encodeKeepingVariables(n)}=${encodeKeepingVariables(v)}`).join('&')}${fragment}`;
}

/** The members every protocol's command shares. */
function common(p: PreparedSend, sendId: string | null) {
	const a = p.args;
	return {
		headers: a.headers,
		envVariables: a.envVariables,
		authProvider: a.authProvider,
		authSender: a.authSender,
		authOrg: a.authOrg,
		authInject: a.authInject,
		authInline: a.authInline,
		workspaceDir: a.workspaceDir,
		projectId: a.projectId,
		tests: a.tests,
		specResponses: a.specResponses,
		requestName: a.requestName,
		hideSentCredentials: a.hideSentCredentials,
		historyRow: a.historyRow,
		agentReply: a.agentReply,
		sendId,
		...p.routeArgs,
		...p.settingsArgs
	};
}

/** Calls the command of the request's protocol; only a plain HTTP send takes `onEvent`. */
export function callByProtocol(
	req: Request,
	p: PreparedSend,
	sendId: string | null,
	onEvent?: (message: StreamMessage) => void
): Promise<SendResponse> {
	const shared = common(p, sendId);
	switch (req.protocol) {
		case 'grpc': {
			const g = req.grpc ?? {};
			const text = (key: string) => (typeof g[key] === 'string' ? (g[key] as string) : '');
			const optional = (key: string) => (typeof g[key] === 'string' ? (g[key] as string) : null);
			return sendGrpc<SendResponse>({
				target: req.url,
				service: text('service'),
				method: text('method'),
				protoPath: text('protoPath'),
				message: g.message ?? null,
				descriptorSource: optional('descriptorSource'),
				descriptorSetPath: optional('descriptorSetPath'),
				...shared
			});
		}
		case 'graphql':
			return sendGraphql<SendResponse>({
				target: withQuery(req.url, p.args.query),
				query: req.graphql?.query ?? '',
				variables: parseJsonArg(req.graphql?.variables),
				operationName: req.graphql?.operationName ?? null,
				useCookieJar: p.args.useCookieJar,
				...shared
			});
		case 'mcp':
			return sendMcp<SendResponse>({
				target: withQuery(req.url, p.args.query),
				tool: req.mcp?.tool ?? '',
				arguments: parseJsonArg(req.mcp?.arguments),
				useCookieJar: p.args.useCookieJar,
				...shared
			});
		default:
			return sendRequest<SendResponse>({ ...p.args, sendId } satisfies SendRequestArgs, onEvent);
	}
}

/** Writes the row and bumps the history token once written; a failed write answers no run id. */
export async function writeRow(env: SendEnv, bump: () => void, ...row: Parameters<SendEnv['record']>): Promise<number | null> {
	try {
		const id = await env.record(...row);
		bump();
		return id;
	} catch {
		// The answer has arrived; a failed history write must not hide it.
		return null;
	}
}

/**
 * The row a send whose reply comes back without its credentials writes itself, beside the reply,
 * under the reply's one redaction: the row the page would write for it. A pre-run chain's send
 * learns its host from the reply, so its row is the page's.
 */
async function nativeRow(env: SendEnv, req: Request, ctx: SendContext, p: PreparedSend, name: string, protocol: HistoryProtocol): Promise<NativeHistoryRow | null> {
	if (!ctx.history?.hideSentCredentials || req.prerunChain || !env.historyConnection) return null;
	const target = await env.historyConnection();
	if (!target) return null;
	const details = buildHistoryMeta(protocol, req.url, null, p, ctx.history);
	return {
		db: target.db,
		name,
		method: req.method,
		url: req.url,
		protocol: details.protocol ?? null,
		source: details.source ?? null,
		sourceDetail: details.sourceDetail === undefined ? null : JSON.stringify(details.sourceDetail),
		requestJson: details.requestJson ?? null,
		keepBody: target.keepBody
	};
}

/**
 * One send with its history row and spec check. `onReply` hears the reply as soon as it is in,
 * before the row is written, so that the reply can be shown without waiting for the database; a
 * send that wrote its own row tells it the row's id.
 * With `onStream`, a reply typed as an event stream goes to the handler it gives instead; the
 * outcome then says `streamed`, with no reply, row or spec check of its own.
 */
export async function dispatchSend(
	env: SendEnv,
	req: Request,
	ctx: SendContext,
	onTokenBump: () => void,
	onReply?: (response: SendResponse, auth: SentAuth | null, ownRunId: number | null) => void,
	onStream?: StreamHandoff
): Promise<SendOutcome> {
	const none: SendOutcome = { response: null, error: null, auth: null, spec: null, runId: null };
	if (req.protocol === 'websocket') return { ...none, error: WEBSOCKET_REFUSAL };
	// Not awaited when it needs no wait: the call then leaves before the page redraws its loading state.
	const pending = prepareSend(env, req, ctx);
	const prepared = pending instanceof Promise ? await pending : pending;
	if ('error' in prepared) return { ...none, error: prepared.error };
	const p = prepared.prepared;
	const name = req.name || req.url;
	const protocol = historyProtocol(req.protocol);
	// Waited for only by a send that writes its own row: a turn of waiting lets the page redraw
	// for the send before the call leaves.
	const ownRow = ctx.history?.hideSentCredentials ? await nativeRow(env, req, ctx, p, name, protocol) : null;
	if (ownRow) {
		p.args.historyRow = ownRow;
		// A send under an auth provider answers whom it went as, which only the page adds.
		if (ctx.agentReply && !p.sentAuth) p.args.agentReply = ctx.agentReply;
	}
	let response: SendResponse;
	let stream: ((message: StreamMessage) => void) | null = null;
	const onEvent = onStream && ((message: StreamMessage) => (stream ??= onStream(p))(message));
	try {
		markSend('send:call');
		response = await callByProtocol(req, p, ctx.sendId ?? null, onEvent);
		markSend('send:reply');
	} catch (reason) {
		const error = errorText(reason);
		if (stream) return { ...none, error, auth: p.sentAuth, streamed: true };
		const details = { ...buildHistoryMeta(protocol, req.url, null, p, ctx.history), error };
		const runId = await writeRow(env, onTokenBump, { name, method: req.method, url: req.url, response: null, details });
		return { ...none, error, auth: p.sentAuth, runId };
	}
	// Only a streamed reply is answered with nothing, whether or not its messages came first.
	if (stream || (onStream && response == null)) return { ...none, auth: p.sentAuth, streamed: true };
	const { runId: ownRunId, historyError, agentAnswered } = response;
	delete response.runId;
	delete response.historyError;
	delete response.agentAnswered;
	onReply?.(response, p.sentAuth, ownRow && typeof ownRunId === 'number' ? ownRunId : null);
	const dispatchedUrl = response.sentRequest?.url ?? req.url;
	if (ownRow) {
		if (typeof ownRunId === 'number') onTokenBump();
		// Told only while the database it was written to is still the project's.
		else if (historyError && (await env.historyConnection?.())?.db === ownRow.db) env.db.report(new Error(historyError));
		const spec = protocol === 'http' ? await checkConformance(env.db, ctx.provider, req.method, req.url, dispatchedUrl, response).catch(() => null) : null;
		return {
			response,
			error: null,
			auth: p.sentAuth,
			spec,
			runId: typeof ownRunId === 'number' ? ownRunId : null,
			...(agentAnswered === true ? { agentAnswered: true } : {})
		};
	}
	const details = buildHistoryMeta(protocol, dispatchedUrl, response, p, ctx.history);
	// A sender that records its host learns the one that received the send, after the variables a
	// pre-run chain added; without one, the host it recorded was read under the send's own.
	if (req.prerunChain && response.sentRequest?.url && isRecord(details.sourceDetail) && 'host' in details.sourceDetail) {
		const sentHost = await hostOf(env.hosts ?? urlHosts, response.sentRequest.url, {}).catch(() => null);
		if (sentHost) details.sourceDetail = { ...details.sourceDetail, host: sentHost };
	}
	// The row and the spec check's findings are separate writes: neither waits behind the other.
	const [runId, spec] = await Promise.all([
		writeRow(env, onTokenBump, { name, method: req.method, url: req.url, response, details }),
		protocol === 'http' ? checkConformance(env.db, ctx.provider, req.method, req.url, dispatchedUrl, response).catch(() => null) : null
	]);
	return { response, error: null, auth: p.sentAuth, spec, runId };
}
