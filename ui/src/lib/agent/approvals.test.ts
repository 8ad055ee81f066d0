import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { settings } from '$lib/settings/settings.svelte';
import { setToastSink, type ToastSink } from '$lib/app/toast';
import { HistoryDb } from '$lib/history/db';
import { AgentCallLog } from './callLog.svelte';
import { AgentApprovals, ApprovalQueue, gateLinks, requireApproval, type ApprovalRequest, type GateCall, type GateLinks } from './approvals.svelte';
import { AgentRateLimits, serializeByClient } from './limits';
import { countdown } from './countdown';

const request = (callId: string, extra: Partial<ApprovalRequest> = {}): ApprovalRequest => ({
	callId,
	client: 'claude',
	summary: 'send a request',
	danger: false,
	reason: 'your approval mode asks for this',
	guarded: false,
	mode: 'balanced',
	display: null,
	sessionTitle: null,
	allowKey: 'claude',
	tool: 'send_request',
	session: null,
	clientVersion: null,
	agentSession: null,
	...extra
});

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('ApprovalQueue', () => {
	it('answers in any order, trims notes and remembers the last 256 expired calls', async () => {
		const settled: string[] = [];
		const queue = new ApprovalQueue({ onSettled: (r, o) => settled.push(`${r.callId}:${o.decision}`) });
		const a = queue.request(request('a'));
		const b = queue.request(request('b'));
		const c = queue.request(request('c'));
		expect(queue.pending.map((r) => r.callId)).toEqual(['a', 'b', 'c']);
		queue.deny(queue.pending[1]!.id, '  try GET  ');
		queue.allow(queue.pending[0]!.id);
		queue.expire('c');
		expect(await a).toEqual({ ok: true, decision: 'allowed' });
		expect(await b).toEqual({ ok: false, decision: 'denied', note: 'try GET' });
		expect(await c).toEqual({ ok: false, decision: 'expired' });
		expect(settled).toEqual(['b:denied', 'a:allowed', 'c:expired']);
		// A request for an expired call settles at once and never shows.
		expect(await queue.request(request('c'))).toEqual({ ok: false, decision: 'expired' });
		expect(queue.pending).toEqual([]);
		for (let i = 0; i < 256; i += 1) queue.expire(`x${i}`);
		expect(queue.isExpired('c')).toBe(false);
		expect(queue.isExpired('x0')).toBe(true);
	});
});

describe('requireApproval', () => {
	let saved: GateLinks;
	let log: AgentCallLog;
	let approvals: AgentApprovals;
	let limits: AgentRateLimits;
	let toasts: string[];
	let previousSink: ToastSink;

	const call = (id: string, extra: Partial<GateCall> = {}): GateCall => ({
		id,
		name: 'send_request',
		client: 'claude',
		clientVersion: '1.0',
		session: 'm1',
		agentSession: { id: 's_a', title: 'Orders', defaults: {} },
		...extra
	});
	const approvalsLogged = () => log.events.filter((e) => e.kind === 'approval').map((e) => `${e.decision}:${e.detail?.via}`);

	beforeEach(() => {
		saved = { ...gateLinks };
		log = new AgentCallLog(new HistoryDb());
		approvals = new AgentApprovals(log);
		limits = new AgentRateLimits();
		Object.assign(gateLinks, { log, approvals, limits, activeEnvironment: () => 'dev' });
		toasts = [];
		previousSink = setToastSink((kind, message, description) => toasts.push(`${kind}: ${message}${description ? ` | ${description}` : ''}`));
		settings.update({ agentApprovalMode: 'balanced', agentDeleteAlwaysAsks: true, agentWriteBudgetPerSession: 50, agentProtectedEnvs: ['prod'] });
	});
	afterEach(() => {
		Object.assign(gateLinks, saved);
		setToastSink(previousSink);
		settings.update({ agentWriteBudgetPerSession: 50, agentApprovalMode: 'balanced' });
	});

	it('runs a balanced GET at once and logs it as auto', async () => {
		expect(await requireApproval(call('1'), 'send GET /a', false, async () => 'sent', { method: 'GET' })).toBe('sent');
		expect(approvalsLogged()).toEqual(['auto:mode']);
	});

	it('runs reads without logging an approval', async () => {
		expect(await requireApproval(call('1', { name: 'get_run' }), 'read', false, async () => 1)).toBe(1);
		expect(approvalsLogged()).toEqual([]);
	});

	it('waits for the card and fails with the user answer', async () => {
		const denied = requireApproval(call('1'), 'send POST /a', false, async () => 'sent', { method: 'POST' });
		await tick();
		expect(approvals.pending).toHaveLength(1);
		const card = approvals.pending[0]!;
		expect(card).toMatchObject({ reason: 'your approval mode asks for this', guarded: false, sessionTitle: 'Orders', allowKey: 'session:s_a' });
		approvals.deny(card.id, 'use staging');
		await expect(denied).rejects.toThrow('denied by user: use staging');
		expect(approvalsLogged()).toEqual(['denied:user']);
	});

	it('settles every card of the session on "Allow all" and lets later mode asks run', async () => {
		let ran = 0;
		const act = async () => ++ran;
		const first = requireApproval(call('1'), 'send POST /a', false, act, { method: 'POST' });
		const second = requireApproval(call('2'), 'send PUT /b', false, act, { method: 'PUT' });
		const other = requireApproval(call('3', { client: 'cursor', agentSession: null }), 'send POST /c', false, act, { method: 'POST' });
		await tick();
		approvals.allowAllFrom(approvals.pending[0]!.id);
		await Promise.all([first, second]);
		expect(approvals.pending.map((r) => r.client)).toEqual(['cursor']);
		expect(log.events.find((e) => e.name === 'allow-all')?.summary).toBe('allow all in session "Orders" (claude)');
		await requireApproval(call('4'), 'send PATCH /d', false, act, { method: 'PATCH' });
		// A guarded ask of the same session still asks.
		const guarded = requireApproval(call('5'), 'send DELETE /e', true, act, { method: 'DELETE' });
		await tick();
		expect(approvals.pending.map((r) => r.reason)).toEqual(['your approval mode asks for this', 'DELETE always asks']);
		approvals.reset();
		await expect(other).rejects.toThrow('denied by user');
		await expect(guarded).rejects.toThrow('denied by user');
		expect(ran).toBe(3);
		expect(approvalsLogged()).toEqual(['session:session', 'session:session', 'session:session', 'denied:user', 'denied:user']);
	});

	it('fails with the timeout text when the call expires, before or after the card', async () => {
		const waiting = requireApproval(call('1'), 'send POST /a', false, async () => 'sent', { method: 'POST' });
		await tick();
		approvals.expire('1');
		await expect(waiting).rejects.toThrow('timeout: the user did not answer in time; nothing was run');
		await expect(requireApproval(call('1'), 'again', false, async () => 'sent', { method: 'POST' })).rejects.toThrow(/^timeout:/);
		expect(approvalsLogged()).toEqual(['expired:timeout', 'expired:timeout']);
	});

	it('asks every gated action once the budget is spent, with the budget suffix', async () => {
		settings.update({ agentWriteBudgetPerSession: 1, agentApprovalMode: 'auto' });
		await requireApproval(call('1'), 'send POST /a', false, async () => 'ok', { method: 'POST' });
		expect(toasts).toEqual(['warning: claude reached 1 writing request this session | Every send, chain run and save from this session now asks first.']);
		expect(log.events.find((e) => e.name === 'budget')).toMatchObject({ ok: false, summary: 'claude reached 1 writing request this session; every gated action from it now asks' });
		const asked = requireApproval(call('2', { name: 'save_request' }), 'save', false, async () => 'saved');
		await tick();
		expect(approvals.pending[0]).toMatchObject({ reason: 'this session reached 1 writing request this session', guarded: true });
		approvals.deny(approvals.pending[0]!.id);
		await expect(asked).rejects.toThrow(
			"denied by user (this session reached 1 writing request this session, so every send, chain run and save now needs the user's approval until this session ends)"
		);
		// Reads still run.
		expect(await requireApproval(call('3', { name: 'get_history' }), 'read', false, async () => 'rows')).toBe('rows');
	});

	it('counts only write sends whose action returned', async () => {
		settings.update({ agentApprovalMode: 'auto' });
		await expect(requireApproval(call('1'), 'send POST', false, async () => Promise.reject(new Error('refused')), { method: 'POST' })).rejects.toThrow('refused');
		await requireApproval(call('2'), 'send POST', false, async () => ({ status: 500 }), { method: 'POST' });
		await requireApproval(call('3'), 'send GET', false, async () => ({ status: 200 }), { method: 'GET' });
		expect(limits.writesOf('agent:s_a')).toBe(1);
	});

	it('names the protected environment the action runs in', async () => {
		settings.update({ agentApprovalMode: 'auto' });
		const asked = requireApproval(call('1'), 'send POST', true, async () => 'x', { method: 'POST', environment: 'Prod-EU' });
		await tick();
		expect(approvals.pending[0]).toMatchObject({ reason: 'protected environment "Prod-EU"', guarded: true, danger: true });
		approvals.allow(approvals.pending[0]!.id);
		expect(await asked).toBe('x');
	});
});

describe('AgentRateLimits', () => {
	const limits = { writesPerSession: 2, callsPerMinute: 3 };
	it('reports a rate breach once, on the call past the limit, and forgets it with the client', () => {
		const rate = new AgentRateLimits();
		const seen = [0, 1000, 2000, 3000, 4000].map((t) => rate.noteCall('k', 'claude', t, limits));
		expect(seen).toEqual([null, null, null, { kind: 'rate', limit: 3 }, null]);
		expect(rate.breachOf('k')).toEqual({ kind: 'rate', limit: 3 });
		rate.forgetClient('claude');
		expect(rate.breachOf('k')).toBeNull();
	});

	it('slides the minute window', () => {
		const rate = new AgentRateLimits();
		for (const t of [0, 10_000, 20_000]) rate.noteCall('k', 'c', t, limits);
		expect(rate.noteCall('k', 'c', 60_000, limits)).toBeNull();
	});

	it.each([
		['a flood that stays at the limit', 2000, 30, 0, null],
		['a flood one call a minute past the limit', 1999, 30, 0, 1999],
		['a limit switched on after the window has turned over many times', 2000, 25, 3000, 3000],
		['a limit switched on after a long unlimited run', 5000, 10, 5000, 5000]
	])('counts the sliding minute exactly through %s', (_name, limit, stepMs, firstLimited, breachAt) => {
		// Calls every stepMs; the limit holds from call firstLimited on; the breach is the first
		// call with more than `limit` calls in the minute before it.
		const rate = new AgentRateLimits();
		let breach: number | null = null;
		for (let i = 0; i < 7000 && breach === null; i += 1) {
			const callsPerMinute = i >= firstLimited ? limit : 0;
			if (rate.noteCall('k', 'c', i * stepMs, { writesPerSession: 0, callsPerMinute })) breach = i;
		}
		expect(breach).toBe(breachAt);
	});

	it('sets the write breach at the budget and switches both limits off at 0', () => {
		const rate = new AgentRateLimits();
		expect(rate.noteWrite('k', 'c', limits)).toBeNull();
		expect(rate.noteWrite('k', 'c', limits)).toEqual({ kind: 'writes', limit: 2 });
		const off = new AgentRateLimits();
		const none = { writesPerSession: 0, callsPerMinute: 0 };
		for (let i = 0; i < 100; i += 1) {
			expect(off.noteCall('k', 'c', i, none)).toBeNull();
			expect(off.noteWrite('k', 'c', none)).toBeNull();
		}
	});
});

describe('serializeByClient', () => {
	it('runs one client strictly in order, past failures, while another runs beside it', async () => {
		const order: string[] = [];
		const step = (name: string, ms: number, fail = false) => async () => {
			order.push(`${name}>`);
			await new Promise((r) => setTimeout(r, ms));
			order.push(`<${name}`);
			if (fail) throw new Error(name);
			return name;
		};
		const a1 = serializeByClient('a', step('a1', 20, true));
		const a2 = serializeByClient('a', step('a2', 1));
		const b1 = serializeByClient('b', step('b1', 5));
		await expect(a1).rejects.toThrow('a1');
		expect(await a2).toBe('a2');
		expect(await b1).toBe('b1');
		expect(order.indexOf('<a1')).toBeLessThan(order.indexOf('a2>'));
		expect(order.indexOf('b1>')).toBeLessThan(order.indexOf('<a1'));
	});
});

describe('countdown', () => {
	it.each([
		[-2000, '2:00', false, 1],
		[0, '2:00', false, 1],
		[1, '2:00', false, 1],
		[1000, '1:59', false, 119 / 120],
		[105_001, '0:15', true, 15 / 120],
		[200_000, '0:00', true, 0]
	])('%i ms into a 120 s wait reads %s', (elapsed, text, urgent, fraction) => {
		expect(countdown(1_000_000, 120, 1_000_000 + elapsed)).toEqual({ text, urgent, fraction });
	});
});
