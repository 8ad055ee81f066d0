import { beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { readCredentials } from '$lib/secrets/credentials';
import {
	activityText, ageText, groupCounts, groupOpenByDefault, groupTools, guardName, mcpServersJson, memorySnippet, normalisePath,
	panelHeader, protectedWords, secretByReading, serverLine, skillCard, statusBarText, statusBarTone, type LooksSecret, type MemoryInput, type ToolInfo
} from './views';

describe('status bar and panel texts', () => {
	it.each([
		[null, 0, 'Agent'],
		['claude-code', 0, 'Agent'],
		['claude-code', 1, 'claude-code · 1 call'],
		['cursor', 12, 'cursor · 12 calls']
	] as const)('%s with %i calls reads %s', (client, n, text) => expect(statusBarText(client, n)).toBe(text));

	it.each([
		[false, 0, 'amber'],
		[false, 2, 'amber'],
		[true, 0, 'plain'],
		[true, 1, 'green']
	] as const)('running %s with %i clients is %s', (running, clients, tone) => expect(statusBarTone(running, clients)).toBe(tone));

	it.each([
		[true, true, 41234, [], 'running · :41234 · no clients'],
		[true, true, 41234, ['cursor'], 'running · :41234 · cursor'],
		[true, true, 41234, ['a', 'b'], 'running · :41234 · 2 clients'],
		[true, false, 0, [], 'starting…'],
		[false, false, 0, [], 'agent access off']
	] as const)('panel header %#', (access, running, port, clients, text) => expect(panelHeader(access, running, port, clients)).toBe(text));

	it.each([
		['boom', true, 1, [], false, 'boom'],
		[null, true, 5, [], false, 'Running on port 5 · no clients connected'],
		[null, true, 5, ['a', 'b'], false, 'Running on port 5 · connected: a, b'],
		[null, false, 0, [], true, 'Starting…'],
		[null, false, 0, [], false, 'Not running']
	] as const)('server line %#', (error, running, port, clients, busy, text) => expect(serverLine(error, running, port, clients, busy)).toBe(text));

	it.each([
		[0, 'now'], [4999, 'now'], [5000, '5s'], [59_999, '59s'], [60_000, '1m'], [3_600_000, '1h'], [86_400_000 * 3, '3d']
	])('age %i ms is %s', (ms, text) => expect(ageText(ms)).toBe(text));

	it.each([
		[{ kind: 'tool', client: 'cursor', name: 'send_request', summary: 'GET /pets → 200', durationMs: 12 }, 'cursor send_request · GET /pets → 200 · 12ms'],
		[{ kind: 'resource', client: 'cursor', name: 'morvane://skill', summary: '' }, 'cursor morvane://skill'],
		[{ kind: 'approval', client: 'cursor', name: 'approval', summary: 'send POST /pets', decision: 'expired' }, 'cursor send POST /pets · expired, nothing ran'],
		[{ kind: 'approval', client: 'cursor', name: 'approval', summary: 'save', decision: 'auto' }, 'cursor save · auto-allowed by approval mode'],
		[{ kind: 'server', client: 'morvane', name: 'start', summary: 'listening on 127.0.0.1:5' }, 'listening on 127.0.0.1:5'],
		[{ kind: 'tool', client: 'cursor', name: 'start_session', summary: 'start_session', ok: false, error: 'title is required' }, 'cursor start_session · title is required'],
		[{ kind: 'tool', client: 'cursor', name: 'send_request', summary: 'send', ok: false, error: 'no request named "x"' }, 'cursor send_request · no request named "x"'],
		[{ kind: 'tool', client: 'cursor', name: 'send_request', summary: 'GET /x → 500', ok: false, error: 'server error' }, 'cursor send_request · GET /x → 500']
	])('activity line %#', (event, text) => expect(activityText(event)).toBe(text));
});

describe('settings rows', () => {
	it('normalises the protected environment input', () => {
		expect(protectedWords('Prod, staging,, prod')).toEqual(['prod', 'staging']);
		expect(protectedWords(' , ')).toEqual([]);
		expect(protectedWords(Array.from({ length: 60 }, (_, i) => `e${i}`).join(','))).toHaveLength(50);
	});

	it('writes the mcpServers JSON with two-space indentation', () => {
		expect(mcpServersJson('http://127.0.0.1:5/mcp', 'tok')).toBe(
			'{\n  "mcpServers": {\n    "morvane": {\n      "url": "http://127.0.0.1:5/mcp",\n      "headers": {\n        "Authorization": "Bearer tok"\n      }\n    }\n  }\n}'
		);
	});

	const tool = (name: string, extra: Partial<ToolInfo> = {}): ToolInfo => ({ name, description: '', approval: false, ...extra });
	it('groups built-in tools first, then published ones by provider or under Your API', () => {
		const groups = groupTools(
			[tool('pets_list', { published: true }), tool('send_request', { approval: true }), tool('orphan', { published: true }), tool('get_run'), tool('pets_add', { published: true, approval: true })],
			(name) => (name.startsWith('pets') ? { id: 'pets', name: 'Pet store' } : null)
		);
		expect(groups.map((g) => [g.key, g.label, g.tools.map((t) => t.name)])).toEqual([
			['builtin', 'Built-in', ['send_request', 'get_run']],
			['provider:pets', 'Pet store', ['pets_list', 'pets_add']],
			['published', 'Your API', ['orphan']]
		]);
		expect(groupCounts(groups[0]!)).toBe('2 tools · 1 asks first');
		expect(groupCounts(groups[2]!)).toBe('1 tool');
		expect(groupTools([tool('x', { published: true })], () => null).map((g) => g.key)).toEqual(['published']);
	});

	it('opens a group of 30 tools and closes one of 31', () => {
		const of = (n: number) => groupTools(Array.from({ length: n }, (_, i) => tool(`t${i}`, { approval: i < 3 })), () => null)[0]!;
		expect(groupOpenByDefault(of(30))).toBe(true);
		expect(groupOpenByDefault(of(31))).toBe(false);
		expect(groupCounts(of(31))).toBe('31 tools · 3 ask first');
	});

	it.each([
		[null, null, 'Install for Claude Code', null],
		[{ state: 'missing', installedVersion: null, bundledVersion: '3' }, 'Not installed', 'Install for Claude Code', null],
		[{ state: 'current', installedVersion: '3', bundledVersion: '3' }, 'Up to date', 'Reinstall', 'Claude Code copy 3'],
		[{ state: 'outdated', installedVersion: '2', bundledVersion: '3' }, 'Update available', 'Update skill', 'Claude Code copy 2 · this app ships 3'],
		[{ state: 'modified', installedVersion: null, bundledVersion: '3' }, 'Edited locally', 'Update skill', 'Claude Code copy unversioned · this app ships 3']
	] as const)('skill card %#', (status, badge, main, versions) => {
		const card = skillCard(status);
		expect([card.badge, card.button, card.versions]).toEqual([badge, main, versions]);
	});
});

describe('agent memory snippet', () => {
	beforeEach(() => void new FakeNative());

	// What a text comes to once the native rule has answered for every name and word it asks about.
	async function guarded(write: (looksSecret: LooksSecret) => string): Promise<string> {
		const asked = new Set<string>();
		write((text) => (asked.add(text), false));
		return write(secretByReading(await readCredentials(asked)));
	}

	it.each([
		['Pet store', 'Pet store'],
		['a`b`', "a'b'"],
		['sk9Qw2Lm4Np8Rt6Vx3Zb7Cd5Fg1Hj0K', '[redacted]'],
		['prod key sk9Qw2Lm4Np8Rt6Vx3Zb7Cd5Fg1Hj0K', '[redacted]'],
		['abcdefghijklmnopqrstuvwxyzab', 'abcdefghijklmnopqrstuvwxyzab'],
		['  staging  ', 'staging']
	])('guards %s', async (name, want) => expect(await guarded((secret) => guardName(name, secret))).toBe(want));

	it.each([
		['https://api.example.com/orders/12345/items', '/orders/{id}/items'],
		['{{baseUrl}}/pets/{petId}?limit=5#x', '/pets/{petId}'],
		['{{host}}/users/{{userId}}//x', '/users/{{userId}}/x'],
		['/a/3f2504e0-4f89-11d3-9a0c-0305e82c3301', '/a/{id}'],
		['/keys/Zq8Lm3Np7Rt2Vx9Zb4Cd6Fg1Hj5K', '/keys/{redacted}'],
		['https://h', '/']
	])('normalises %s', async (url, path) => expect(await guarded((secret) => normalisePath(url, secret))).toBe(path));

	const base: MemoryInput = {
		name: 'Zq8Lm3Np7Rt2Vx9Zb4Cd6Fg1Hj5Kw0Ys',
		fingerprint: 'v2-abc',
		activeEnvironment: 'staging',
		environments: ['staging', 'prod'],
		mode: 'balanced',
		protectedEnvs: ['prod'],
		deleteAlwaysAsks: true,
		providers: [{ name: 'Pets', id: 'pets', kind: 'openapi', endpoints: 1, version: '1.0.2' }],
		sends: [
			{ method: 'get', url: 'https://api.example.com/orders/1', count: 2 },
			{ method: 'GET', url: '{{base}}/orders/2', count: 3 },
			{ method: 'POST', url: '/b', count: 5 },
			{ method: 'POST', url: '/a', count: 5 }
		],
		now: new Date('2026-12-17T23:30:00Z')
	};

	it('writes names only, in order, with the frequent endpoints added up', async () => {
		expect(await memorySnippet(base)).toBe(
			[
				'## Morvane project: [redacted]',
				'',
				'Generated by Morvane on 2026-12-17. Fingerprint: `v2-abc` (compare with `get_project_summary`).',
				'',
				'- Active environment: `staging`',
				'- Environments: `staging`, `prod`',
				'- Approval mode: Balanced (writes ask in `prod`; DELETE always asks)',
				'',
				'### API providers',
				'- `Pets` (id `pets`, openapi, 1 endpoint, spec v1.0.2)',
				'',
				'### Frequently used endpoints',
				'- `POST /a` (5 sends)',
				'- `POST /b` (5 sends)',
				'- `GET /orders/{id}` (5 sends)',
				'',
				'### Working with Morvane',
				"- Call `get_project_summary` once per session. If its `fingerprint` matches the one above, trust this block and don't re-list providers, environments or senders; if it differs, refresh this block.",
				'- Keep lists small: `list_endpoints` with `fields` (e.g. `["id","method","path"]`), a low `limit`, and `offset` to page.',
				'- To see what changed in the API, call `get_spec_change_log { since }` instead of re-describing endpoints.',
				''
			].join('\n')
		);
	});

	it('says none without environments, providers or guards, and drops the endpoints heading', async () => {
		const text = await memorySnippet({ ...base, name: 'P', activeEnvironment: null, environments: [], protectedEnvs: [], deleteAlwaysAsks: false, providers: [], sends: [], mode: 'ask' });
		expect(text).toContain('- Active environment: none\n- Environments: none\n- Approval mode: Ask every time\n\n### API providers\n- none\n\n### Working');
		expect(text).not.toContain('Frequently');
	});
});
