import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settings } from '$lib/settings/settings.svelte';
import { HistoryDb } from '$lib/history/db';
import type { McpCall } from '$lib/ipc/commands';
import { AgentCallLog } from './callLog.svelte';
import { AgentApprovals } from './approvals.svelte';
import { AgentRateLimits } from './limits';
import { AgentSessionStore, IDLE_MS, MemorySessionTable, START_HINT } from './sessions';
import { callSummary, defaultSummary, handleAgentCall, intakeLinks, registerTools, setToolLoader, type IntakeLinks } from './intake';

let saved: IntakeLinks;
let replies: { id: string; result: unknown; error: string | null }[];
let ran: string[];
let now: number;
let store: AgentSessionStore;

const project = {
	isOpen: () => true,
	environmentNames: () => ['dev', 'prod'],
	authProviders: () => [
		{ name: 'Acme', senders: ['admin', 'viewer'] },
		{ name: 'Other', senders: ['admin'] }
	]
};

let seq = 0;
async function call(name: string, args: Record<string, unknown> = {}, client = 'claude', kind: McpCall['kind'] = 'tool') {
	const id = `c${++seq}`;
	await handleAgentCall({ id, kind, name, args, client, clientVersion: '2.0', session: 'm1' });
	return replies.find((r) => r.id === id)!;
}
const ok = async (name: string, args: Record<string, unknown> = {}, client = 'claude') => {
	const reply = await call(name, args, client);
	expect(reply.error).toBeNull();
	return reply.result as Record<string, unknown>;
};

beforeEach(() => {
	saved = { ...intakeLinks };
	replies = [];
	ran = [];
	now = 1_700_000_000_000;
	store = new AgentSessionStore(() => ({ folder: null, db: null }));
	const log = new AgentCallLog(new HistoryDb());
	Object.assign(intakeLinks, {
		sessions: store,
		limits: new AgentRateLimits(),
		approvals: new AgentApprovals(log),
		log,
		project,
		reply: async (id: string, result: unknown, error: string | null) => void replies.push({ id, result, error }),
		published: { has: (n: string) => n === 'get_order' || n === 'list_requests', run: () => ({ status: 200 }) },
		now: () => now
	});
	registerTools({
		send_request: (c) => void ran.push(`send:${c.agentSession?.id ?? '-'}`),
		list_requests: (c) => {
			ran.push(`list:${c.agentSession?.id ?? '-'}`);
			return { requests: [1, 2], extra: undefined };
		}
	});
	settings.update({ agentCallsPerMinute: 60 });
});
afterEach(() => {
	Object.assign(intakeLinks, saved);
	settings.update({ agentCallsPerMinute: 60 });
});

describe('sessions through the intake', () => {
	it('refuses a send without a session, counting it, and never runs the body', async () => {
		settings.update({ agentCallsPerMinute: 1 });
		const reply = await call('send_request', { method: 'GET' });
		expect(reply.error).toBe(`no session is open — ${START_HINT}`);
		expect(ran).toEqual([]);
		await call('list_requests');
		expect(intakeLinks.log.events.filter((e) => e.name === 'budget').map((e) => e.summary)).toEqual([
			'claude reached more than 1 call in a minute; every gated action from it now asks'
		]);
		expect(intakeLinks.log.events[0]).toMatchObject({ kind: 'tool', ok: false, name: 'send_request' });
	});

	it('resolves the only open session, and asks for sessionId when two are open', async () => {
		const first = await ok('start_session', { title: ' Orders ', goal: 'check', environment: 'dev', sender: 'viewer', org: 'acme' });
		expect(first).toMatchObject({ title: 'Orders', goal: 'check', status: 'open', defaults: { environment: 'dev', authProvider: 'Acme', sender: 'viewer', org: 'acme' } });
		await ok('send_request');
		expect(ran).toEqual([`send:${first.sessionId}`]);
		const second = await ok('start_session', { title: 'Users' });
		expect(second.note).toBe('You now have 2 open sessions: pass sessionId on every send. Call end_session when this task is done.');
		const refused = await call('send_request');
		expect(refused.error).toBe(`2 sessions are open (${first.sessionId} "Orders", ${second.sessionId} "Users") — pass sessionId`);
		// A read runs without a session when it cannot be told which one.
		await ok('list_requests');
		expect(ran.at(-1)).toBe('list:-');
		await ok('send_request', { sessionId: ` ${second.sessionId} ` });
		expect(ran.at(-1)).toBe(`send:${second.sessionId}`);
		expect(intakeLinks.log.events.at(-1)).toMatchObject({ agentSession: second.sessionId });
	});

	it("keeps another agent's session to itself and lets reads ignore it", async () => {
		const theirs = await ok('start_session', { title: 'Theirs' }, 'cursor');
		const refused = await call('send_request', { sessionId: theirs.sessionId });
		expect(refused.error).toBe(`session ${theirs.sessionId} belongs to another agent (cursor)`);
		await ok('list_requests', { sessionId: theirs.sessionId });
		expect(ran).toEqual(['list:-']);
		expect((await ok('get_session', { sessionId: theirs.sessionId })).title).toBe('Theirs');
	});

	it('ends a session as idle after exactly 30 minutes, at its last activity plus 30 minutes', async () => {
		const s = await ok('start_session', { title: 'Short' });
		now += IDLE_MS;
		const refused = await call('send_request', { sessionId: s.sessionId });
		expect(refused.error).toBe(`session ${s.sessionId} has ended — start a new one with start_session`);
		const listed = await ok('list_sessions');
		expect(listed.sessions).toEqual([expect.objectContaining({ sessionId: s.sessionId, status: 'idle', endedAt: new Date(now).toISOString() })]);
		expect((await ok('list_sessions', { includeEnded: false })).sessions).toEqual([]);
	});

	it('reads a row left open but unused for 30 minutes as expired', async () => {
		// Not among the open sessions loaded at first use, as when another window wrote it later.
		const table = new (class extends MemorySessionTable {
			override list = async () => [];
		})();
		const stale = { id: 's_stale', client: 'claude', clientVersion: null, title: 'Old', goal: null, defaults: {}, startedAt: 0, lastActiveAt: 0, endedAt: null, endReason: null, summary: null };
		await table.insert(stale);
		await store.open(now);
		store.reset(table);
		const { error } = await store.resolve('claude', { sessionId: 's_stale' }, true, now);
		expect(error).toBe('session s_stale expired after 30 minutes idle — start a new one with start_session');
		expect((await ok('get_session', { sessionId: 's_stale' })).status).toBe('idle');
	});

	it('ends a session once, forgetting its "Allow all"', async () => {
		const s = await ok('start_session', { title: 'Done' });
		intakeLinks.approvals.allowAll = [`session:${s.sessionId}`, 'claude'];
		const ended = await ok('end_session', { summary: ' all good ' });
		expect(ended).toMatchObject({ status: 'ended', summary: 'all good', totals: { requests: 0, calls: 0 }, lastRuns: [] });
		expect(intakeLinks.approvals.allowAll).toEqual(['claude']);
		expect(intakeLinks.log.events.at(-1)).toMatchObject({ summary: 'ended "Done" · 0 requests', agentSession: s.sessionId });
		expect((await call('end_session', { sessionId: s.sessionId })).error).toBe(`session ${s.sessionId} has ended — start a new one with start_session`);
	});

	it.each([
		[{ title: '   ' }, 'missing required argument: title — say what this session is for'],
		[{ title: 'x'.repeat(121) }, 'title is longer than 120 characters'],
		[{ title: 't', goal: 'g'.repeat(1001) }, 'goal is longer than 1000 characters'],
		[{ title: 't', environment: 'qa' }, 'unknown environment: qa — one of dev, prod'],
		[{ title: 't', provider: 'Nope' }, 'unknown auth provider: Nope — see list_auth_providers'],
		[{ title: 't', sender: 'admin' }, 'sender admin exists in Acme and Other — pass provider'],
		[{ title: 't', provider: 'Other', sender: 'viewer' }, 'unknown sender: viewer in Other — see list_senders']
	])('start_session refuses %j', async (args, message) => {
		expect((await call('start_session', args)).error).toBe(message);
	});

	it('accepts a shared sender id once the provider is named', async () => {
		expect((await ok('start_session', { title: 't', provider: 'Other', sender: 'admin' })).defaults).toEqual({ authProvider: 'Other', sender: 'admin' });
	});
});

describe('intake', () => {
	it('replies {} for a body that returns nothing, drops empty members, and fails unknown names and kinds', async () => {
		registerTools({ get_run: () => undefined });
		expect((await call('get_run', { id: 3 })).result).toEqual({});
		expect((await call('list_requests')).result).toEqual({ requests: [1, 2] });
		expect((await call('no_such_tool')).error).toBe('unknown tool: no_such_tool');
		expect((await call('x', {}, 'claude', 'prompt' as McpCall['kind'])).error).toBe('unknown call kind: prompt');
		expect((await call('', {}, 'claude', 'resource.read')).error).toBe('missing required argument: uri');
	});

	it('lets a built-in win over a published tool of the same name and needs a session for published ones', async () => {
		await ok('list_requests');
		expect(ran).toEqual(['list:-']);
		expect((await call('get_order')).error).toBe(`no session is open — ${START_HINT}`);
		await ok('start_session', { title: 'p' });
		expect(await ok('get_order')).toEqual({ status: 200 });
		expect(intakeLinks.log.events.at(-1)!.summary).toBe('get_order → 200');
	});

	it('logs what the reply carried', async () => {
		registerTools({ describe_endpoint: () => ({ method: 'GET', path: '/orders', runId: 12 }) });
		const before = replies.length;
		await call('describe_endpoint', { endpointId: 'shop:GET /orders' });
		const reply = replies[before]!;
		expect(intakeLinks.log.events.at(-1)).toMatchObject({
			summary: 'GET /orders',
			ok: true,
			runId: 12,
			providerId: 'shop',
			endpointId: 'GET /orders',
			bytesOut: JSON.stringify(reply.result).length,
			session: 'm1',
			clientVersion: '2.0'
		});
	});

	it('answers a call the native side answered no second time, and still logs it with its run', async () => {
		registerTools({
			describe_endpoint: (_c, context) => {
				context.answered = true;
				return { status: 200, runId: 7 };
			}
		});
		const before = replies.length;
		await handleAgentCall({ id: 'native-1', kind: 'tool', name: 'describe_endpoint', args: {}, client: 'claude', clientVersion: '2.0', session: 'm1' });
		expect(replies.slice(before)).toEqual([]);
		expect(intakeLinks.log.events.at(-1)).toMatchObject({ ok: true, runId: 7, bytesOut: JSON.stringify({ status: 200, runId: 7 }).length });
	});

	it.each([
		['a call that answers', 'list_requests'],
		['a call that fails', 'no_such_tool']
	])('holds the history writes of %s until its reply and its log entry are on their way', async (_, name) => {
		const order: string[] = [];
		const reply = intakeLinks.reply;
		intakeLinks.reply = async (...args) => {
			order.push('reply');
			return reply(...args);
		};
		intakeLinks.holdWrites = () => {
			order.push('hold');
			// Released once the entry is logged, and again when the call ends: a release is idempotent.
			return () => void (order.at(-1)?.startsWith('release') || order.push(`release after ${intakeLinks.log.events.length} entries`));
		};
		await call(name);
		expect(order).toEqual(['hold', 'reply', 'release after 1 entries']);
	});
});

describe('tools loaded with the first call', () => {
	it('loads them once before a resource or tool call needs them, and tries a failed load again', async () => {
		let loads = 0;
		setToolLoader(async () => {
			if (++loads === 1) throw new Error('the chunk did not load');
			registerTools({ late_tool: () => ({ loaded: true }) });
			intakeLinks.resources = { list: () => ({ resources: [{ uri: 'morvane://project' }] }), read: () => ({}) };
		});
		expect(loads).toBe(0);
		expect((await call('', {}, 'claude', 'resource.list')).error).toBe('the chunk did not load');
		expect((await call('', {}, 'claude', 'resource.list')).result).toEqual({ resources: [{ uri: 'morvane://project' }] });
		expect(await ok('late_tool')).toEqual({ loaded: true });
		expect(loads).toBe(2);
	});
});

describe('summaries', () => {
	it.each([
		['list_endpoints', { query: ' pets ', method: 'get', tag: 'store' }, { endpoints: [1], total: 4 }, "query 'pets' GET tag store · 1 result of 4"],
		['list_endpoints', {}, {}, 'all endpoints'],
		['list_requests', {}, { requests: [] }, 'all saved requests · 0 results'],
		['plan_prerequisites', { endpointId: 'a:b' }, { steps: [1, 2] }, 'plan for a:b · 2 steps'],
		['list_senders', { provider: 'Acme' }, { senders: [1] }, 'Acme · 1 result'],
		['get_history', { method: 'post' }, { runs: [1, 2] }, 'POST 2 results'],
		['get_history', {}, {}, 'history'],
		['get_run', { id: 4, body_offset: 100 }, {}, 'run #4 from 100'],
		['diff_runs', { id: 4, against: 'previous' }, { body: { compared: true, added: 2 } }, 'run #4 vs previous · +2 −0'],
		['diff_runs', { id: 4 }, { base: { id: 2 } }, 'run #4 vs #2'],
		['get_spec_change_log', { provider: 'p' }, { changes: [1], new_since_review: 1 }, 'p · 1 change · 1 new'],
		['list_published_tools', {}, { total: 1 }, '1 published tool'],
		['import_curl', {}, {}, 'curl imported'],
		['get_cookies', {}, {}, 'get_cookies']
	])('%s %j', (name, args, result, expected) => {
		expect(defaultSummary(name, args, result)).toBe(expected);
	});

	it.each([
		[{ kind: 'tool', name: 'send_request' }, { summary: 'GET /a' }, { status: 201 }, 'GET /a → 201'],
		[{ kind: 'tool', name: 'send_request' }, {}, undefined, 'send'],
		[{ kind: 'tool', name: 'run_chain' }, { summary: 'login' }, { nodes: [1] }, 'chain login · 1 node'],
		[{ kind: 'tool', name: 'set_environment' }, {}, { active: ' dev ', keys: [1, 2] }, 'active environment → dev · 2 variables'],
		[{ kind: 'tool', name: 'save_chain' }, {}, {}, 'saved chain'],
		[{ kind: 'tool', name: 'refresh_provider' }, {}, {}, 'refresh_provider'],
		[{ kind: 'resource.list' }, {}, { resources: [1, 2] }, 'list · 2 resources'],
		[{ kind: 'resource.read', args: { uri: ' morvane://skill ' } }, {}, {}, 'morvane://skill']
	])('callSummary %j', (callFields, context, result, expected) => {
		expect(callSummary({ name: '', args: {}, ...callFields } as McpCall, context, result)).toBe(expected);
	});
});

describe('listeners and binding', () => {
	it('answers a forwarded call through mcp_reply and expires a waiting card on the event', async () => {
		const { FakeNative } = await import('$lib/ipc/fake');
		const { installCallListeners } = await import('./intake');
		const native = new FakeNative().on('mcp_reply', () => null);
		intakeLinks.reply = saved.reply;
		const stop = installCallListeners();
		try {
			native.event('mcp:call', { id: 'n1', kind: 'tool', name: 'list_requests', args: {}, client: 'claude', clientVersion: null, session: null });
			await vi.waitFor(() => expect(native.argsOf('mcp_reply')).toEqual([{ id: 'n1', result: { requests: [1, 2] }, error: null }]));
			const waiting = intakeLinks.approvals.request({
				callId: 'n2', client: 'claude', summary: 's', danger: false, reason: '', guarded: false, mode: 'ask', display: null,
				sessionTitle: null, allowKey: 'claude', tool: 'send_request', session: null, clientVersion: null, agentSession: null
			});
			native.event('mcp:call-expired', { id: 'n2' });
			expect(await waiting).toEqual({ ok: false, decision: 'expired' });
		} finally {
			stop();
			native.uninstall();
		}
	});

	it("rebinds to another project's sessions when the folder changes", async () => {
		let folder: string | null = '/a';
		const bound = new AgentSessionStore(() => ({ folder, db: new HistoryDb() }));
		await bound.start({ client: 'claude', clientVersion: null, title: 'in A', goal: null, defaults: {} }, now);
		expect(await bound.open(now)).toHaveLength(1);
		folder = '/b';
		expect(await bound.open(now)).toEqual([]);
		folder = null;
		expect((await bound.resolve('claude', {}, true, now)).error).toBe(`no session is open — ${START_HINT}`);
	});
});
