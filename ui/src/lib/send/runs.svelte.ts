// The page's send state per editor tab and the Send action with its guards, the buffered and
// the streamed send, and Stop.
import { errorText } from '$lib/app/toast';
import { cancelSend, sendRequestStreaming, type StreamMessage } from '$lib/ipc';
import type { Request } from '$lib/tabs/request';
import { SCRATCH_KEY } from '$lib/tabs/tabUi.svelte';
import { findEndpoint } from './conformance';
import { CANCELLED, WEBSOCKET_REFUSAL, dispatchSend, writeRow, type SendOutcome } from './dispatch';
import { buildHistoryMeta, noteStreamDrop } from './history';
import { markSend } from './marks';
import { prepareSend, scriptOrigin, scriptSetVariables, unresolvedVariables, type PreparedSend, type SendContext, type SendEnv } from './prepare';
import { SseParser } from './sse';
import { StreamWindow, streamRawLimit } from './streamWindow';
import type { SendResponse, SentAuth, SpecConformance, StreamState } from './types';

export interface RunState {
	response: SendResponse | null;
	error: string | null;
	loading: boolean;
	cancelled: boolean;
	auth: SentAuth | null;
	stream: StreamState | null;
	corsCheck: unknown;
	spec: SpecConformance | null;
	runId: number | null;
	/** The id the native side knows the last send by: the tab's key when it started. */
	sendId: string | null;
}

/**
 * One tab's run. The reply is held as it came (`$state.raw`): it may carry a body of many
 * megabytes, and nothing changes inside it, so a deep proxy would only cost.
 */
class Run implements RunState {
	response = $state.raw<SendResponse | null>(null);
	error = $state<string | null>(null);
	loading = $state(false);
	cancelled = $state(false);
	auth = $state.raw<SentAuth | null>(null);
	stream = $state.raw<StreamState | null>(null);
	corsCheck = $state<unknown>(null);
	spec = $state.raw<SpecConformance | null>(null);
	runId = $state<number | null>(null);
	sendId = $state<string | null>(null);
}

/** Why the Send action offers no send while strict variables are on. */
export const STRICT_REFUSAL =
	'The setting "Fail on unresolved {{variables}}" is on, so this send would be refused. Define the variables in the environment, or turn the setting off under Settings, Sending.';

/** A streaming gRPC method sent as a unary call: the engine names its own command, the user needs the form's. */
export const STREAMING_METHOD = 'This method streams: open a stream for it with Open stream, below its message.';
const streamingSend = (error: string | null) => (error !== null && error.endsWith('method is a streaming RPC; use open_stream instead of send') ? STREAMING_METHOD : error);

export const emptyRun = (): RunState => new Run();

/** A settings layer's response size limit, when it sets one. */
const limitOf = (layer: unknown): number | undefined => {
	const value = (layer as { maxResponseBytes?: unknown } | null | undefined)?.maxResponseBytes;
	return typeof value === 'number' ? value : undefined;
};

/** How long a stream's arrivals gather before the view is redrawn. */
const STREAM_BATCH_MS = 150;

/** What the Send action reads of the page around it. */
export interface SendHost extends SendEnv {
	activeKey(): string | null;
	/** The active tab's request, when it holds one. */
	activeRequest(): Request | null;
	context(req: Request, key: string, pathVars: Record<string, string>): SendContext;
	openPanel(): void;
	confirm(message: string): Promise<boolean>;
	/** A message with nothing to choose. */
	inform(message: string): Promise<void>;
	settings(): {
		confirmDestructive: boolean;
		warnUnresolvedVars: boolean;
		autoStreamSse: boolean;
		strictVariables?: boolean;
		maxResponseBytes?: number;
	};
	/** Offers the long-request notification after a buffered send. */
	finished(req: Request, outcome: { response: SendResponse | null; error: string | null }, elapsedMs: number): void;
	/** Keeps what a send's test script stored, for later sends of the project to read. */
	keepRunVariables?(req: Request, values: Record<string, string>): void;
}

export const SCRATCH_REQUEST: Request = {
	name: 'Scratch',
	protocol: 'http',
	method: 'GET',
	headers: {},
	url: 'https://httpbin.org/get'
};

const DESTRUCTIVE = new Set(['DELETE', 'PUT', 'PATCH']);

const EVENT_STREAM = 'text/event-stream';
const isEventStreamType = (type: string | null | undefined) => (type ?? '').split(';')[0]!.trim().toLowerCase() === EVENT_STREAM;

/**
 * Whether the request's reply is an event stream by what is known before it is sent: the request
 * accepts one, or the API provider's endpoint for it declares one as its response.
 */
export const wantsEventStream = (req: Request, ctx?: Pick<SendContext, 'provider'>) =>
	Object.entries(req.headers ?? {}).some(([k, v]) => k.toLowerCase() === 'accept' && v.toLowerCase().includes(EVENT_STREAM)) ||
	(!!ctx && !!findEndpoint(ctx.provider, req.method, req.url)?.responses?.some((r) => isEventStreamType(r.contentType)));

/** Whether a reply's headers type it as an event stream. */
export const isEventStream = (headers: Record<string, string> | undefined) =>
	Object.entries(headers ?? {}).some(([k, v]) => k.toLowerCase() === 'content-type' && isEventStreamType(v));

/** An event stream that came whole as a reply, as the stream view shows one that has ended. */
export function streamOf(response: SendResponse, limit: number): StreamState {
	const kept = new StreamWindow(limit);
	const parser = new SseParser();
	kept.pushRaw(response.body);
	// As in a browser, an event the body ends before its blank line is not one.
	kept.pushEvents(parser.push(response.body));
	return {
		events: kept.events,
		eventCount: kept.eventCount,
		rawBytes: kept.rawBytes,
		droppedBytes: kept.droppedBytes,
		raw: () => kept.raw,
		open: false,
		skipped: [],
		status: response.status,
		headers: response.headers
	};
}

/** The texts naming what a streamed send of this request does not do. */
export function skippedOnStream(req: Request, ctx: SendContext): string[] {
	const out: string[] = [];
	const n = req.tests?.length ?? 0;
	if (n > 0) out.push(n === 1 ? '1 request test' : `${n} request tests`);
	if (findEndpoint(ctx.provider, req.method, req.url)) out.push('contract drift');
	if (scriptOrigin('post', req.scripts, ctx.folder?.scripts).code) out.push('the post-request script');
	if (scriptOrigin('pre', req.scripts, ctx.folder?.scripts).code) out.push("the pre-request script's console output");
	return out;
}

export class RunStore {
	runs = $state<Record<string, RunState>>({});
	pathVars = $state<Record<string, Record<string, string>>>({});
	historyToken = $state(0);
	readonly scratch = SCRATCH_REQUEST;
	host: SendHost | null = null;
	/** The latest send of each run, by a count. */
	#sends = new WeakMap<RunState, number>();
	/** What Send does instead in a tab whose editor holds a session: open it, or send its message. */
	#claims = new Map<string, () => boolean>();

	get activeKey(): string {
		return this.host?.activeKey() ?? SCRATCH_KEY;
	}
	/** The active tab's run; an empty one, not stored, before its first send. */
	get current(): RunState {
		return this.runs[this.activeKey] ?? emptyRun();
	}
	get response() {
		return this.current.response;
	}
	get error() {
		return this.current.error;
	}
	get loading() {
		return this.current.loading;
	}

	runFor(key: string): RunState {
		if (!this.runs[key]) this.runs[key] = emptyRun();
		return this.runs[key]!;
	}
	pathVarsFor(key: string): Record<string, string> {
		if (!this.pathVars[key]) this.pathVars[key] = {};
		return this.pathVars[key]!;
	}
	keys(): string[] {
		return [...new Set([...Object.keys(this.runs), ...Object.keys(this.pathVars)])];
	}
	drop(key: string): void {
		delete this.runs[key];
		delete this.pathVars[key];
	}
	/** Forgets the tab's last answer, unless a send is still on its way; its variables stay. */
	forgetAnswer(key: string): void {
		if (!this.runs[key]?.loading) delete this.runs[key];
	}
	rekey(from: string, to: string): void {
		const run = this.runs[from];
		const vars = this.pathVars[from];
		this.drop(to);
		this.drop(from);
		if (run) this.runs[to] = run;
		if (vars) this.pathVars[to] = vars;
	}
	clearRuns(): void {
		this.runs = {};
		this.pathVars = {};
	}
	clear(): void {
		this.clearRuns();
	}
	bump = () => {
		this.historyToken++;
	};

	sendActive(): Promise<void> {
		return this.sendAsTab(this.host?.activeRequest() ?? this.scratch);
	}

	/** The active tab's Send, from its keys or its button: its session editor may take it. */
	sendAsTab(req: Request | null): Promise<void> {
		// A streaming method or a WebSocket opens its session, or sends its message once open.
		if (this.#claims.get(this.activeKey)?.()) return Promise.resolve();
		return this.sendFromTab(req);
	}

	/**
	 * Lets the tab `key`'s editor take the Send of that tab: `action` answers whether it did.
	 * Answers the release, for when the editor goes.
	 */
	claimSend(key: string, action: () => boolean): () => void {
		this.#claims.set(key, action);
		return () => {
			if (this.#claims.get(key) === action) this.#claims.delete(key);
		};
	}

	/** Sends a tab's request with other variables, leaving the tab's own run as it is. */
	async sendWithVariables(req: Request, key: string, variables: Record<string, string>): Promise<SendOutcome> {
		const host = this.host;
		if (!host) return { response: null, error: null, auth: null, spec: null, runId: null };
		// No send id: this send must not replace the tab's saved body or be stopped by its Stop.
		const ctx: SendContext = { ...host.context(req, key, { ...this.pathVarsFor(key) }), envVariables: variables, sendId: null };
		return dispatchSend(host, req, ctx, this.bump);
	}

	cancelActive(): void {
		const run = this.runs[this.activeKey];
		if (run?.loading && run.sendId !== null) void cancelSend(run.sendId).catch(() => {});
	}

	async sendFromTab(req: Request | null): Promise<void> {
		const host = this.host;
		if (!host || !req) return;
		markSend('send:start');
		const key = this.activeKey;
		const run = this.runFor(key);
		if (req.url.trim() === '' || run.loading) return;
		if (req.protocol === 'websocket') {
			run.error = WEBSOCKET_REFUSAL;
			host.openPanel();
			return;
		}
		const options = host.settings();
		if (options.confirmDestructive && req.protocol !== 'grpc' && DESTRUCTIVE.has(req.method.toUpperCase())) {
			if (!(await host.confirm(`Send ${req.method.toUpperCase()} ${req.url}?`))) return;
		}
		const pathVars = this.pathVarsFor(key);
		if (options.warnUnresolvedVars) {
			const missing = unresolvedVariables(req.url, host.activeVariables(), pathVars, scriptSetVariables(req.scripts?.pre));
			if (missing.length > 0) {
				const list = missing.map((n) => `{{${n}}}`).join(', ');
				// The engine refuses such a send in strict mode: offering it would only fail.
				if (options.strictVariables) {
					await host.inform(`The URL has unresolved variables: ${list}.\n${STRICT_REFUSAL}`);
					return;
				}
				if (!(await host.confirm(`The URL has unresolved variables: ${list}.\nSend anyway?`))) return;
			}
		}
		// The confirmations waited; another send of this tab may have started meanwhile.
		if (run.loading) return;
		Object.assign(run, { loading: true, error: null, cancelled: false, response: null, auth: null, stream: null, spec: null, runId: null, sendId: key });
		// What an earlier send still finishes (its history row) must not land on this one.
		const send = (this.#sends.get(run) ?? 0) + 1;
		this.#sends.set(run, send);
		const ours = () => this.#sends.get(run) === send;
		host.openPanel();
		const ctx = host.context(req, key, { ...pathVars });
		const protocol = req.protocol ?? 'http';
		if (options.autoStreamSse && protocol !== 'grpc' && protocol !== 'graphql' && wantsEventStream(req, ctx)) {
			return this.#stream(host, req, ctx, run);
		}
		const started = Date.now();
		// What the reply's test script stored is kept as soon as the reply shows: a send made right
		// after it reads it, not only one made once the history row is written.
		let kept = false;
		const keep = (response: SendResponse | null) => {
			const stored = response?.extracted;
			if (kept || !stored || Object.keys(stored).length === 0) return;
			kept = true;
			host.keepRunVariables?.(req, stored);
		};
		// The reply shows at once; its history row and spec check follow.
		const show = (response: SendResponse, auth: SentAuth | null) => {
			if (!ours()) return;
			keep(response);
			Object.assign(run, { response, auth, loading: false });
			markSend('send:shown');
		};
		// A reply typed as an event stream shows as one as it comes, whatever the request asked for.
		const streamed: { view: { settle(): void } | null } = { view: null };
		const onStream =
			options.autoStreamSse && protocol !== 'grpc' && protocol !== 'graphql'
				? (p: PreparedSend) => {
						const view = this.#streamView(host, req, ctx, run, p);
						streamed.view = view;
						return view.onMessage;
					}
				: undefined;
		try {
			const outcome = await dispatchSend(host, req, ctx, this.bump, show, onStream);
			if (!ours()) return;
			if (outcome.streamed) {
				// The stream's own messages set the run and its history row; it ends like a streamed send.
				if (outcome.error !== null && outcome.error !== CANCELLED) run.error = outcome.error;
				streamed.view?.settle();
				return;
			}
			const cancelled = outcome.error === CANCELLED;
			keep(outcome.response);
			Object.assign(run, {
				response: outcome.response,
				spec: outcome.spec,
				cancelled,
				error: cancelled ? null : protocol === 'grpc' ? streamingSend(outcome.error) : outcome.error,
				auth: outcome.auth,
				runId: outcome.runId
			});
			// A reply typed as an event stream shows as one, whatever the request asked for.
			if (options.autoStreamSse && outcome.response && protocol !== 'grpc' && protocol !== 'graphql' && isEventStream(outcome.response.headers))
				run.stream = streamOf(outcome.response, streamRawLimit(options.maxResponseBytes));
			markSend('send:recorded');
			if (!cancelled) host.finished(req, outcome, Date.now() - started);
		} catch (reason) {
			if (ours()) run.error = errorText(reason);
		} finally {
			if (ours()) run.loading = false;
		}
	}

	async #stream(host: SendHost, req: Request, ctx: SendContext, run: RunState): Promise<void> {
		const prepared = await prepareSend(host, req, ctx);
		if ('error' in prepared) {
			run.error = prepared.error;
			run.loading = false;
			return;
		}
		const p = prepared.prepared;
		const view = this.#streamView(host, req, ctx, run, p);
		try {
			await sendRequestStreaming({ ...p.args, sendId: ctx.sendId ?? null }, view.onMessage);
		} catch (reason) {
			run.error = errorText(reason);
		} finally {
			view.settle();
			run.loading = false;
		}
	}

	/**
	 * Shows a stream in the run as its messages come and records it once it ends: the streamed send,
	 * and a buffered send whose reply turned out to be an event stream.
	 */
	#streamView(host: SendHost, req: Request, ctx: SendContext, run: RunState, p: PreparedSend) {
		run.auth = p.sentAuth;
		const limit = streamRawLimit([req.settings, ctx.folder?.settings, ctx.provider?.settings].map(limitOf).find((n) => n !== undefined) ?? host.settings().maxResponseBytes);
		const kept = new StreamWindow(limit);
		const skipped = skippedOnStream(req, ctx);
		let head: { status?: number; headers?: Record<string, string> } = {};
		let open = true;
		// Arrivals are shown in batches: a fast stream would otherwise redraw the view per chunk.
		let pending: ReturnType<typeof setTimeout> | null = null;
		const show = () => {
			if (pending !== null) clearTimeout(pending);
			pending = null;
			run.stream = {
				...head,
				events: kept.events,
				eventCount: kept.eventCount,
				rawBytes: kept.rawBytes,
				droppedBytes: kept.droppedBytes,
				// Joined only when shown: the Raw tab, or the reply once the stream ends.
				raw: () => kept.raw,
				open,
				skipped
			};
		};
		const showSoon = () => {
			pending ??= setTimeout(show, STREAM_BATCH_MS);
		};
		show();
		const parser = new SseParser();
		const name = req.name || req.url;
		const record = (response: SendResponse | null, error?: string) => {
			const details = buildHistoryMeta('http', req.url, response, p, ctx.history);
			if (error !== undefined) details.error = error;
			if (response) details.responseBytes = kept.rawBytes;
			noteStreamDrop(details, kept);
			// Not awaited: the stream view does not wait for the history.
			void writeRow(host, this.bump, { name, method: req.method, url: req.url, response, details });
		};
		const onMessage = (message: StreamMessage) => {
			switch (message.type) {
				case 'open':
					head = { status: message.status, headers: message.headers };
					show();
					break;
				case 'chunk':
					kept.pushRaw(message.data);
					kept.pushEvents(parser.push(message.data));
					showSoon();
					break;
				case 'done':
					open = false;
					show();
					run.response = {
						status: head.status ?? 0,
						headers: head.headers ?? {},
						body: kept.raw,
						duration_ms: message.duration_ms
					};
					record(run.response);
					break;
				case 'cancelled':
					open = false;
					show();
					run.cancelled = true;
					break;
				case 'error':
					open = false;
					show();
					run.error = message.message;
					record(null, message.message);
					break;
			}
		};
		// Once the send is over: whatever is still shown as open is not.
		const settle = () => {
			open = false;
			show();
		};
		return { onMessage, settle };
	}
}

export const runStore = new RunStore();
