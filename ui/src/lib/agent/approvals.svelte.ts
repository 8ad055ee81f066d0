// The approval gate: the queue of waiting cards, "Allow all", and the breach notice.
import type { AgentSession } from '$lib/history/agent';
import { settings } from '$lib/settings/settings.svelte';
import { environments } from '$lib/env/environments.svelte';
import { notifier } from '$lib/notifications/notifications.svelte';
import { toast } from '$lib/app/toast';
import { agentCallLog, type AgentCallLog, type RecordContext } from './callLog.svelte';
import { AgentRateLimits, type Limits } from './limits';
import { ToolError, errorMessage } from './errors';
import {
	actionClass,
	allowKey,
	breachText,
	decideApproval,
	rateKey,
	reasonText,
	type ApprovalDisplay,
	type ApprovalMode,
	type AskReason,
	type RateBreach
} from './policy';

export interface ApprovalRequest {
	callId: string;
	client: string;
	summary: string;
	danger: boolean;
	reason: string;
	guarded: boolean;
	mode: ApprovalMode;
	display: ApprovalDisplay | null;
	sessionTitle: string | null;
	allowKey: string;
	tool: string;
	session: string | null;
	clientVersion: string | null;
	agentSession: string | null;
}

export interface QueuedRequest extends ApprovalRequest {
	id: string;
	at: number;
}

export interface ApprovalOutcome {
	ok: boolean;
	decision: 'allowed' | 'denied' | 'expired' | 'session';
	note?: string;
}

const EXPIRED_MEMORY = 256;

interface QueueHooks {
	onEnqueued?: (request: QueuedRequest) => void;
	onChange?: (pending: QueuedRequest[]) => void;
	onSettled?: (request: QueuedRequest, outcome: ApprovalOutcome) => void;
}

export class ApprovalQueue {
	pending: QueuedRequest[] = [];
	#waiters = new Map<string, (outcome: ApprovalOutcome) => void>();
	#expired: string[] = [];

	constructor(private readonly hooks: QueueHooks = {}) {}

	request(fields: ApprovalRequest): Promise<ApprovalOutcome> {
		const request: QueuedRequest = { ...fields, id: crypto.randomUUID(), at: Date.now() };
		if (this.isExpired(request.callId)) {
			const outcome: ApprovalOutcome = { ok: false, decision: 'expired' };
			this.hooks.onSettled?.(request, outcome);
			return Promise.resolve(outcome);
		}
		return new Promise((resolve) => {
			this.#waiters.set(request.id, resolve);
			this.pending = [...this.pending, request];
			this.hooks.onChange?.(this.pending);
			this.hooks.onEnqueued?.(request);
		});
	}

	#settle(id: string, outcome: ApprovalOutcome): void {
		const request = this.pending.find((r) => r.id === id);
		const wake = this.#waiters.get(id);
		if (!request || !wake) return;
		this.pending = this.pending.filter((r) => r.id !== id);
		this.#waiters.delete(id);
		this.hooks.onChange?.(this.pending);
		this.hooks.onSettled?.(request, outcome);
		wake(outcome);
	}

	allow(id: string): void {
		this.#settle(id, { ok: true, decision: 'allowed' });
	}

	deny(id: string, note?: string | null): void {
		const trimmed = note?.trim();
		this.#settle(id, trimmed ? { ok: false, decision: 'denied', note: trimmed } : { ok: false, decision: 'denied' });
	}

	allowWhere(test: (request: QueuedRequest) => boolean): void {
		for (const request of this.pending.filter(test)) this.#settle(request.id, { ok: true, decision: 'session' });
	}

	expire(callId: string): void {
		this.#expired.push(callId);
		if (this.#expired.length > EXPIRED_MEMORY) this.#expired.shift();
		for (const request of this.pending.filter((r) => r.callId === callId)) this.#settle(request.id, { ok: false, decision: 'expired' });
	}

	isExpired(callId: string): boolean {
		return this.#expired.includes(callId);
	}

	denyAll(): void {
		for (const request of [...this.pending]) this.#settle(request.id, { ok: false, decision: 'denied' });
	}
}

const approvalDetail = (request: QueuedRequest, via: string) => ({
	kind: 'approval',
	mode: request.mode,
	via,
	reason: request.reason,
	guarded: request.guarded,
	askedAt: request.at
});

const contextOf = (request: ApprovalRequest): RecordContext => ({
	tool: request.tool,
	session: request.session,
	clientVersion: request.clientVersion,
	agentSession: request.agentSession
});

export class AgentApprovals {
	pending = $state<QueuedRequest[]>([]);
	allowAll = $state<string[]>([]);
	focusSeq = $state(0);
	readonly queue: ApprovalQueue;

	constructor(private readonly log: AgentCallLog = agentCallLog) {
		this.queue = new ApprovalQueue({
			onChange: (pending) => (this.pending = pending),
			onEnqueued: (request) =>
				void notifier.approvalWaiting({ client: request.client, summary: request.summary, reason: request.reason }, () => {
					this.focusSeq += 1;
				}),
			onSettled: (request, outcome) => {
				const via = outcome.decision === 'expired' ? 'timeout' : outcome.decision === 'session' ? 'session' : 'user';
				this.log.approval(request.client, request.summary, outcome.decision, outcome.note, {
					...contextOf(request),
					detail: approvalDetail(request, via)
				});
			}
		});
	}

	request(request: ApprovalRequest): Promise<ApprovalOutcome> {
		return this.queue.request(request);
	}

	allow(id: string): void {
		this.queue.allow(id);
	}

	deny(id: string, note?: string | null): void {
		this.queue.deny(id, note);
	}

	allowAllFrom(id: string): void {
		const request = this.queue.pending.find((r) => r.id === id);
		if (!request) return;
		if (!this.allowAll.includes(request.allowKey)) this.allowAll = [...this.allowAll, request.allowKey];
		const summary = request.sessionTitle
			? `allow all in session "${request.sessionTitle}" (${request.client})`
			: `allow all from ${request.client} for this session`;
		this.log.server('allow-all', summary);
		this.queue.allowWhere((r) => r.allowKey === request.allowKey);
	}

	forgetSession(agentSessionId: string): void {
		this.allowAll = this.allowAll.filter((key) => key !== `session:${agentSessionId}`);
	}

	forgetClient(client: string): void {
		this.allowAll = this.allowAll.filter((key) => key !== client);
	}

	expire(callId: string): void {
		this.queue.expire(callId);
	}

	isExpired(callId: string): boolean {
		return this.queue.isExpired(callId);
	}

	reset(): void {
		this.queue.denyAll();
		this.allowAll = [];
	}
}

export const agentApprovals = new AgentApprovals();
export const agentRateLimits = new AgentRateLimits();

// The gate reads single keys through the store's accessors: `settings.current` copies all 64
// keys, and an agent's call passes here several times.
export const currentLimits = (): Limits => ({
	writesPerSession: settings.agentWriteBudgetPerSession,
	callsPerMinute: settings.agentCallsPerMinute
});

/** Whether approval and breach notices may reach the desktop; set afresh at every gate. */
function syncNotifier(): void {
	notifier.enabled = settings.notificationsEnabled && settings.agentNotifications;
}

/** Tells the log, the user and, when the window is behind, the desktop that an agent passed a limit. */
export function breachNotice(client: string, breach: RateBreach, log: AgentCallLog = agentCallLog): void {
	const text = breachText(breach);
	log.server('budget', `${client} reached ${text}; every gated action from it now asks`, false);
	toast.warning(`${client} reached ${text}`, 'Every send, chain run and save from this session now asks first.');
	syncNotifier();
	void notifier.notifyIfUnfocused({
		target: 'agent',
		title: `${client} reached ${text}`,
		body: 'Every gated action from this session now asks. Open Morvane to review.'
	});
}

/** The call as the gate reads it. */
export interface GateCall {
	id: string;
	name: string;
	client: string;
	clientVersion: string | null;
	session: string | null;
	agentSession: Pick<AgentSession, 'id' | 'title' | 'defaults'> | null;
}

export interface GateOptions {
	method?: string;
	protocol?: string;
	published?: boolean;
	/** The send uploads project files: it counts as a write. */
	uploadsFiles?: boolean;
	environment?: string | null;
	unknownHost?: boolean;
	display?: ApprovalDisplay;
}

export interface GateLinks {
	approvals: AgentApprovals;
	limits: AgentRateLimits;
	log: AgentCallLog;
	activeEnvironment: () => string | null;
}

export const gateLinks: GateLinks = {
	approvals: agentApprovals,
	limits: agentRateLimits,
	log: agentCallLog,
	activeEnvironment: () => environments.activeName
};

const TIMEOUT_TEXT = 'timeout: the user did not answer in time; nothing was run';

const outcomeText = (outcome: ApprovalOutcome) =>
	outcome.decision === 'expired' ? TIMEOUT_TEXT : outcome.note ? `denied by user: ${outcome.note}` : 'denied by user';

/** Runs `action` once the policy or the user lets it; refusals are `ToolError`s. */
export async function requireApproval<T>(
	call: GateCall,
	label: string,
	danger: boolean,
	action: () => Promise<T>,
	options: GateOptions = {}
): Promise<T> {
	const { approvals, limits, log } = gateLinks;
	const mode = settings.agentApprovalMode;
	const environment = 'environment' in options ? (options.environment ?? null) : gateLinks.activeEnvironment();
	syncNotifier();
	const key = rateKey(call);
	const breach = limits.breachOf(key);
	const allow = allowKey(call);
	const decision = decideApproval({
		mode,
		tool: call.name,
		method: options.method,
		protocol: options.protocol,
		published: options.published,
		uploadsFiles: options.uploadsFiles,
		environment,
		protectedPatterns: settings.agentProtectedEnvs,
		deleteAlwaysAsks: settings.agentDeleteAlwaysAsks,
		unknownHost: options.unknownHost,
		budgetExceeded: breach !== null,
		sessionAllowAll: approvals.allowAll.includes(allow)
	});
	const isWriteSend = actionClass(call.name, options) === 'write-send';
	const run = async () => {
		const result = await action();
		if (isWriteSend) {
			const newBreach = limits.noteWrite(key, call.client, currentLimits());
			if (newBreach) breachNotice(call.client, newBreach, log);
		}
		return result;
	};
	const context: RecordContext = {
		tool: call.name,
		session: call.session,
		clientVersion: call.clientVersion,
		agentSession: call.agentSession?.id ?? null
	};
	if (decision.action === 'run') {
		if (decision.via !== 'read') {
			const via = decision.via === 'session' ? 'session' : 'mode';
			log.approval(call.client, label, via === 'session' ? 'session' : 'auto', null, {
				...context,
				detail: { kind: 'approval', mode, via, reason: null, guarded: false, askedAt: null }
			});
		}
		return run();
	}
	const reason: AskReason = decision.reason;
	const budgetSuffix = breach ? breachText(breach) : '';
	try {
		const outcome = await approvals.request({
			callId: call.id,
			client: call.client,
			summary: label,
			danger,
			reason: reason === 'budget' ? `this session reached ${budgetSuffix}` : reasonText(reason, environment),
			guarded: reason !== 'mode',
			mode,
			display: options.display ?? null,
			sessionTitle: call.agentSession?.title ?? null,
			allowKey: allow,
			tool: call.name,
			session: call.session,
			clientVersion: call.clientVersion,
			agentSession: call.agentSession?.id ?? null
		});
		if (!outcome.ok) throw new ToolError(outcomeText(outcome));
		if (approvals.isExpired(call.id)) throw new ToolError(TIMEOUT_TEXT);
		return await run();
	} catch (error) {
		if (reason === 'budget') {
			throw new ToolError(
				`${errorMessage(error)} (this session reached ${budgetSuffix}, so every send, chain run and save now needs the user's approval until this session ends)`
			);
		}
		throw error instanceof ToolError ? error : new ToolError(errorMessage(error));
	}
}
