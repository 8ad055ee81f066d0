import { describe, expect, it } from 'vitest';
import { parseQuery } from '$lib/bodyview/query';
import {
	attributeChanges, compactCount, durationText, eventClass, filterLines, groupSessions, knownClient, lineText, pairApprovals,
	readRow, recapMarkdown, sendIdentity, statistics, type ChangeRecord, type Line, type LogRow
} from './agentLog';
import { stableHash } from './lookups';
import { insideFolder, undoCheck, type UndoWorld } from './undo';

const MIN = 60_000;
let nextId = 1;
const row = (fields: Partial<LogRow>): LogRow => ({
	...readRow({ id: nextId++, ts: 0, client: 'cursor', kind: 'tool', tool: 'send_request', summary: '' }),
	...fields
});
const line = (r: Partial<LogRow>, approval: Partial<LogRow> | null = null): Line => ({ row: row(r), approval: approval ? row({ kind: 'approval', ...approval }) : null });

describe('pairing and grouping', () => {
	it('pairs a call with the oldest approval of its key within 15 minutes', () => {
		const rows = [
			row({ kind: 'approval', tool: 'send_request', ts: 0, decision: 'allowed', session: 'm1' }),
			row({ kind: 'approval', tool: 'send_request', ts: 2 * MIN, decision: 'denied', session: 'm1' }),
			row({ kind: 'tool', tool: 'send_request', ts: 16 * MIN, session: 'm1' }),
			row({ kind: 'approval', tool: 'save_request', ts: 17 * MIN, decision: 'allowed', session: 'm1' }),
			row({ kind: 'tool', tool: 'save_request', ts: 17 * MIN + 1, session: 'other' })
		];
		const lines = pairApprovals(rows);
		// The first approval is 16 minutes old and stays alone; the second pairs.
		expect(lines.map((l) => [l.row.id, l.approval?.id ?? null])).toEqual([
			[rows[0]!.id, null],
			[rows[2]!.id, rows[1]!.id],
			[rows[3]!.id, null],
			[rows[4]!.id, null]
		]);
	});

	it('groups by agent session, MCP session, or 5-minute gaps per client', () => {
		const rows = [
			row({ ts: 0 }), row({ ts: 4 * MIN }), row({ ts: 8 * MIN, clientVersion: '1.2' }), row({ ts: 14 * MIN }),
			row({ ts: 1, client: 'zed', session: 'abc' }), row({ ts: 60 * MIN, client: 'zed', session: 'abc' }),
			row({ ts: 2, agentSession: 's_1' }), row({ ts: 3, kind: 'server', tool: 'start' })
		];
		const groups = groupSessions(rows);
		expect(groups.map((g) => [g.key.replace(/#\d+/, '#'), g.rows.length, g.clientVersion])).toEqual([
			['cursor:#', 1, null],
			['agent:s_1', 1, null],
			['zed:abc', 2, null],
			['cursor:#', 3, '1.2']
		]);
	});
});

describe('statistics and texts', () => {
	it('counts calls, errors, bytes, decisions, tools, endpoints and writes', () => {
		const s = statistics([
			row({ tool: 'send_request', summary: 'GET /pets → 200', bytesOut: 10 }),
			row({ tool: 'send_request', summary: 'POST /pets → 201', bytesOut: 3 }),
			row({ tool: 'send_request', summary: 'POST /pets → 500', status: 'error' }),
			row({ tool: 'pets_add', summary: 'pets_add — PUT /pets/1 → 200' }),
			row({ tool: 'run_chain', summary: 'login ok' }),
			row({ kind: 'resource', tool: 'morvane://skill', summary: '' }),
			row({ kind: 'approval', decision: 'session' }), row({ kind: 'approval', decision: 'denied' }), row({ kind: 'server' })
		]);
		expect(s).toMatchObject({ calls: 6, errors: 1, bytesOut: 13, tokens: 4, writes: 4, decisions: { session: 1, denied: 1, auto: 0 } });
		expect(s.byTool[0]).toEqual(['send_request', 3]);
		expect(s.endpoints).toEqual([['POST /pets', 2], ['GET /pets', 1], ['PUT /pets/1', 1]]);
		expect(s.errorRate).toBeCloseTo(1 / 6);
	});

	it.each([[999, '999'], [1000, '1.0k'], [1234, '1.2k'], [9999, '9.9k'], [10_000, '10k'], [25_600, '25k']])('count %i is %s', (n, text) => expect(compactCount(n)).toBe(text));
	it.each([[null, ''], [12, '12ms'], [1500, '1.5s'], [12_400, '12s']] as const)('duration %s', (ms, text) => expect(durationText(ms)).toBe(text));

	it.each([
		[{ tool: 'send_request', summary: 'GET /pets (env: staging) → 200' }, null, ['GET', '/pets', 'staging', '200', 'plain']],
		[{ tool: 'send_request', summary: 'DELETE /pets/1 → 404' }, null, ['DELETE', '/pets/1', '', '404', 'red']],
		[{ tool: 'send_request', summary: 'POST /pets' }, { decision: 'denied' }, ['POST', '/pets', '', 'denied', 'amber']],
		[{ tool: 'pets_list', summary: 'pets_list' }, null, ['called', 'pets_list', 'pets_list', 'ok', 'muted']],
		[{ tool: 'run_chain', summary: 'login', detail: { ok: false, name: 'login', nodes: [1, 2] } }, null, ['ran chain', '"login"', '2 nodes', 'failed', 'red']],
		[{ tool: 'save_request', summary: 'x', detail: { name: 'Add pet', file: 'pets.yaml' } }, null, ['saved request', '"Add pet"', 'pets.yaml', 'ok', 'muted']],
		[{ tool: 'set_environment', summary: 'staging', detail: { to: 'staging' } }, null, ['switched env', '→ staging', '', 'ok', 'muted']],
		[{ tool: 'set_variable', summary: 'x', detail: { name: 'TOKEN', environment: 'dev' } }, null, ['set variable', 'TOKEN', 'in dev', 'ok', 'muted']],
		[{ tool: 'list_endpoints', summary: '12 endpoints' }, null, ['read endpoint list', '', '12 endpoints', 'ok', 'muted']],
		[{ tool: 'get_run', summary: 'run #4' }, null, ['read', 'run #4', '', 'ok', 'muted']],
		[{ kind: 'resource', tool: 'morvane://skill', summary: 'morvane://skill' }, null, ['read resource', 'morvane://skill', '', 'ok', 'muted']],
		[{ tool: 'refresh_provider', summary: 'refreshed pets' }, null, ['refreshed spec', 'pets', '', 'ok', 'muted']],
		[{ tool: 'start_session', summary: 'x', detail: { title: 'Fix' } }, null, ['started session', '"Fix"', '', 'ok', 'muted']],
		[{ tool: 'start_session', summary: 'started "List the pets"' }, null, ['started session', '"List the pets"', '', 'ok', 'muted']],
		[{ tool: 'end_session', summary: 'ended "Order smoke test" · 1 request' }, null, ['ended session', '"Order smoke test"', '1 request', 'ok', 'muted']],
		[{ tool: 'start_session', summary: 'start_session', status: 'error', error: 'title is required' }, null, ['started session', 'title is required', '', 'error', 'red']],
		[{ tool: 'send_request', summary: 'send', status: 'error', error: 'no request named "x"' }, null, ['sent', 'no request named "x"', '', 'error', 'red']],
		[{ tool: 'findPets', summary: 'findPets — GET /pets on Pets → 200' }, null, ['GET', '/pets', 'findPets', '200', 'plain']],
		[{ kind: 'approval', tool: 'send_request', summary: 'send POST /x', decision: 'expired' }, null, ['asked', 'send POST /x', '', 'expired', 'amber']],
		[{ tool: 'script console', summary: 'ran 2 lines', status: 'error' }, null, ['script console', 'ran 2 lines', '', 'error', 'red']]
	] as const)('line text %#', (r, approval, expected) => {
		const t = lineText(line(r as Partial<LogRow>, approval));
		expect([t.verb, t.target, t.aside, t.result, t.tone]).toEqual(expected);
	});

	it.each([
		['claude-code', 'Claude Code'], ['Claude Code', 'Claude Code'], ['claude', 'Claude Desktop'], ['claude-ai', 'Claude Desktop'],
		['cursor-vscode', 'Cursor'], ['Codeium', 'Windsurf'], ['open_code', 'OpenCode'], ['zed editor', 'Zed'], ['zedx', 'zedx'],
		['xai grok-cli', 'Grok'], ['my-bot', 'my-bot'], ['', 'unknown']
	])('client %s shows as %s', (name, label) => expect(knownClient(name).label).toBe(label));

	it('classes rows by kind and tool', () => {
		expect(['describe_endpoint', 'end_session', 'edit_endpoint', 'dismiss_drift', 'anything_published'].map((tool) => eventClass({ kind: 'tool', tool }))).toEqual([
			'read', 'session', 'save', 'spec', 'send'
		]);
	});
});

describe('filtering', () => {
	const lines = [
		line({ id: 100, tool: 'send_request', summary: 'GET /pets → 200', providerId: 'pets' }, { decision: 'session' }),
		line({ id: 101, tool: 'send_request', summary: 'POST /pets → 500', status: 'error' }),
		line({ id: 102, tool: 'list_endpoints', summary: '3 endpoints' }),
		line({ id: 103, kind: 'server', tool: 'budget', summary: 'budget reached' }),
		line({ id: 104, kind: 'server', tool: 'start', summary: 'listening' }),
		line({ id: 105, kind: 'resource', tool: 'morvane://skill', summary: '' })
	];
	const ids = (text: string, showReads = true, selectedId: number | null = null) => {
		const parsed = parseQuery(text);
		if (!parsed.ok) throw new Error(text);
		return filterLines(lines, { query: parsed.query, showReads, selectedId }).shown.map((l) => l.row.id);
	};
	it.each([
		['', [100, 101, 102, 103, 104, 105]],
		['decision:allowed', [100]],
		['kind:read', [102, 105]],
		['kind:server', [103, 104]],
		['source:resource', [105]],
		['status:0', [101]],
		['status:200', [100]],
		['method:POST', [101]],
		['provider:pets', [100]],
		['tool:list_endpoints', [102]],
		['client:cursor -kind:server', [100, 101, 102, 105]],
		['pets', [100, 101]]
	])('%s keeps %j', (text, expected) => expect(ids(text)).toEqual(expected));

	it('hides reads and server lines except the budget notice and the selected line', () => {
		expect(ids('', false)).toEqual([100, 101, 103]);
		expect(ids('', false, 102)).toEqual([100, 101, 102, 103]);
	});
});

describe('change attribution and recap', () => {
	const change = (detectedAt: number, extra: Partial<ChangeRecord> = {}): ChangeRecord => ({
		id: detectedAt, providerId: 'pets', detectedAt, endpointId: 'pets:GET /pets', kind: 'breaking', method: 'GET', path: '/pets', summary: null, ...extra
	});
	it('gives each change to the latest action within 15 minutes before it', () => {
		const lines = [
			line({ id: 1, ts: 0, summary: 'POST /pets → 201' }),
			line({ id: 2, ts: MIN, tool: 'list_endpoints' }),
			line({ id: 3, ts: 2 * MIN, summary: 'POST /pets' }, { decision: 'denied' }),
			line({ id: 4, ts: 3 * MIN, tool: 'save_request', detail: {} })
		];
		const owners = attributeChanges(lines, [change(30_000), change(4 * MIN), change(3 * MIN + 20 * MIN), change(-1)]);
		expect([...owners.entries()].map(([id, cs]) => [id, cs.map((c) => c.detectedAt)])).toEqual([
			[1, [30_000]],
			[4, [4 * MIN]]
		]);
	});

	it('writes the Markdown recap, without a Tests line when none ran', () => {
		const start = new Date(2026, 11, 17, 9, 5).getTime();
		const [group] = groupSessions([
			row({ ts: start, clientVersion: '2.1', summary: 'GET /pets → 200', agentSession: 's_9' }),
			row({ ts: start + 90 * MIN, summary: 'POST /pets → 201', agentSession: 's_9' }),
			row({ ts: start + 91 * MIN, kind: 'approval', decision: 'auto', agentSession: 's_9' })
		]);
		const text = recapMarkdown(group!, null, [change(start + MIN, { summary: 'field removed' }), change(start + 2 * MIN, { method: null, path: null })]);
		expect(text).toBe(
			[
				'### Agent session: Cursor 2.1',
				'',
				'2026-12-17 09:05 to 2026-12-17 10:36 (1h 31m)',
				'',
				'- 2 calls, 2 requests sent (1 writing), 0 failed',
				'- Approvals: 1 auto, 0 allowed, 0 denied, 0 expired',
				'',
				'**Endpoints**',
				'- `GET /pets` ×1',
				'- `POST /pets` ×1',
				'',
				'**API changes during the session**',
				'- 09:06 breaking `GET /pets`: field removed',
				'- 09:07 breaking `pets:GET /pets`',
				''
			].join('\n')
		);
		expect(recapMarkdown(group!, { passed: 3, total: 4, runs: 1 }, [])).toContain('- Tests: 3/4 passed across 1 run\n');
	});
});

describe('undo', () => {
	const saved = { name: 'Add pet', method: 'POST', url: '/pets' };
	const world = (over: Partial<UndoWorld> = {}): UndoWorld => ({
		folder: '/p',
		requestsIn: async (path) => (path === '/p/pets.yaml' ? [{ name: 'List' }, saved] : null),
		chain: async (name) => (name === 'login' ? { name: 'login', nodes: [] } : null),
		activeEnvironment: 'staging',
		environmentExists: (name) => name === 'dev',
		variableExists: (env, name) => env === 'staging' && name === 'TOKEN',
		overlay: () => ({ headers: { a: '1' } }),
		...over
	});
	const request = (extra: Record<string, unknown>) => ({ mode: 'created', name: 'Add pet', file: 'pets.yaml', collectionPath: '/p/pets.yaml', index: 1, afterHash: stableHash(saved), beforeRestorable: true, before: null, ...extra });

	it.each([
		['save_request', request({}), world(), 'Remove saved request', { kind: 'remove-request', path: '/p/pets.yaml', index: 1 }],
		['save_request', request({ index: 0 }), world(), 'Remove saved request', { kind: 'remove-request', path: '/p/pets.yaml', index: 1 }],
		['save_request', request({ mode: 'replaced', before: { name: 'Add pet' } }), world(), 'Restore previous version', { kind: 'restore-request', path: '/p/pets.yaml', index: 1, value: { name: 'Add pet' } }],
		['save_chain', { mode: 'created', name: 'login', afterHash: stableHash({ name: 'login', nodes: [] }) }, world(), 'Delete chain', { kind: 'delete-chain', name: 'login' }],
		['set_environment', { from: 'dev', fromSource: 'project', to: 'staging' }, world(), 'Switch back to dev', { kind: 'switch-env', to: 'dev', source: 'project' }],
		['set_environment', { from: null, to: 'staging' }, world(), 'Switch back to no environment', { kind: 'switch-env', to: null, source: null }],
		['set_variable', { environment: 'staging', name: 'TOKEN', created: true }, world(), 'Remove TOKEN', { kind: 'remove-variable', environment: 'staging', name: 'TOKEN' }],
		['edit_endpoint', { mode: 'reset', label: 'GET /pets', providerId: 'p', endpointId: 'e', beforeRestorable: true, before: { x: 1 }, afterHash: stableHash({ headers: { a: '1' } }) }, world(), 'Restore the edits', { kind: 'restore-overlay', providerId: 'p', endpointId: 'e', value: { x: 1 } }]
	] as const)('%s can be undone %#', async (tool, detail, w, button, action) => {
		const plan = await undoCheck(tool, detail as Record<string, unknown>, w);
		expect(plan).toMatchObject({ ok: true, button, action });
	});

	it.each([
		['save_request', null, world(), 'This action was recorded before undo was available.'],
		['save_request', request({ mode: 'unchanged' }), world(), 'Nothing was written: the request was already saved with this content.'],
		['save_request', request({ mode: 'replaced', beforeRestorable: false }), world(), "The replaced request held values that were masked in the log, so it can't be written back exactly."],
		['save_request', request({ mode: 'replaced', before: { omitted: true, chars: 9 } }), world(), "The replaced request held values that were masked in the log, so it can't be written back exactly."],
		['save_request', request({}), world({ requestsIn: async () => null }), 'pets.yaml no longer exists.'],
		['save_request', request({ collectionPath: '/elsewhere/pets.yaml' }), world(), 'pets.yaml no longer exists.'],
		['save_request', request({ collectionPath: '', file: '../pets.yaml' }), world(), '../pets.yaml no longer exists.'],
		['save_request', request({ name: 'Gone' }), world(), '"Gone" is no longer in pets.yaml.'],
		['save_request', request({ afterHash: 'v2-other' }), world(), '"Add pet" was changed after the agent saved it, so undoing would lose that change.'],
		['save_chain', { mode: 'created', name: 'login', afterHash: 'v2-x' }, world(), 'Chain "login" was changed after the agent saved it, so undoing would lose that change.'],
		['save_chain', { mode: 'created', name: 'gone', afterHash: 'v2-x' }, world(), 'Chain "gone" no longer exists.'],
		['save_chain', { mode: 'replaced', name: 'login', afterHash: 'v2-x', beforeRestorable: false }, world(), "The replaced chain held values that were masked in the log, so it can't be written back exactly."],
		['set_environment', { from: 'dev', to: 'prod' }, world(), 'The active environment is no longer "prod".'],
		['set_environment', { from: 'qa', to: 'staging' }, world(), 'Environment "qa" no longer exists.'],
		['set_variable', { environment: 'staging', name: 'KEY', created: true }, world(), 'KEY is no longer in "staging".'],
		['set_variable', { environment: 'dev', name: 'TOKEN', created: true }, world(), 'The active environment is no longer "dev".'],
		['set_variable', { environment: 'staging', name: 'TOKEN', created: false }, world(), 'It overwrote an existing value of TOKEN, and that value was never stored (it could be a secret), so there is nothing exact to put back.'],
		['edit_endpoint', { label: 'GET /pets', afterHash: 'v2-x', beforeRestorable: false }, world(), "The endpoint's earlier edits held values that were masked in the log, so they can't be written back exactly."],
		['edit_endpoint', { label: 'GET /pets', afterHash: 'v2-x', beforeRestorable: true, before: null }, world(), 'GET /pets was edited again after this, so undoing would lose that change.'],
		['send_request', {}, world(), 'This action changes nothing that can be undone.']
	] as const)('%s refuses %#', async (tool, detail, w, reason) => {
		expect(await undoCheck(tool, detail as Record<string, unknown> | null, w)).toEqual({ ok: false, reason });
	});

	it.each([
		['/p', 'pets.yaml', '/p/pets.yaml'],
		['/p/', './a//b.yaml', '/p/a/b.yaml'],
		['/p', '/p/a.yaml', '/p/a.yaml'],
		['/p', '/pq/a.yaml', null],
		['/p', 'a/../../x.yaml', null],
		['/p', 'C:/x.yaml', null],
		[null, 'a.yaml', null]
	] as const)('inside %s: %s', (folder, file, path) => expect(insideFolder(folder, file)).toBe(path));
});

describe('the identity a send went out as', () => {
	it.each<[string, Record<string, unknown> | null, string | null, boolean]>([
		['no identity recorded', null, null, false],
		['the provider default', { provider: 'idp', senderDefaulted: true }, 'as default sender', false],
		['a labelled sender with its org', { provider: 'idp', sender: 'svc', senderLabel: 'Service', org: 'acme', tokenOrg: 'acme' }, 'as Service · acme', false],
		['only the token names an org', { provider: 'idp', sender: 'svc', tokenOrg: 'acme' }, 'as svc · acme', false],
		['the token names another org', { provider: 'idp', sender: 'svc', org: 'acme', tokenOrg: 'globex' }, 'as svc · acme', true]
	])('%s', (_, as, text, mismatch) => {
		const who = sendIdentity(row({ detail: { kind: 'send', as, sentPath: '/pets' } }));
		expect(who?.text ?? null).toBe(text);
		expect(who?.mismatch ?? false).toBe(mismatch);
	});

	it('is shown for sends only', () => {
		expect(sendIdentity(row({ tool: 'save_request', detail: { as: { provider: 'idp' } } }))).toBeNull();
	});
});
