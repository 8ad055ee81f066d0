import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { NativeSession } from '$lib/ipc/session';
import { HistoryDb } from '$lib/history/db';
import { recordAgentEvent } from '$lib/history/agent';
import { recordRun } from '$lib/history/runs';
import { AgentSessionStore, urlPath } from './sessions';
import { sessionTools } from './sessionTools';
import type { AgentCall } from './types';

describe('urlPath', () => {
	it.each([
		['https://api.example.com/v1/orders?x=1', '/v1/orders?x=1'],
		['http://host', '/'],
		['mailto:a%20b@c', 'a b@c'],
		['{{base}}/orders', '/orders'],
		['{{base}}', '{{base}}']
	])('%s → %s', (url, path) => expect(urlPath(url)).toBe(path));
});

describe('sessions in the project table', () => {
	let native: NativeSession;
	let db: HistoryDb;
	let folder: string;
	beforeAll(() => {
		native = new NativeSession().withDataDir();
		folder = mkdtempSync(join(native.home, 'project-'));
		db = new HistoryDb();
		db.setFolder(folder);
	});
	afterAll(async () => {
		db.setFolder(null);
		await native.close();
	});

	const project = { isOpen: () => true, environmentNames: () => [], authProviders: () => [] };
	const agentCall = (name: string, args: Record<string, unknown> = {}): AgentCall => ({
		id: name,
		kind: 'tool',
		name,
		args,
		client: 'claude',
		clientVersion: '1',
		session: null,
		agentSession: null
	});

	it('keeps sessions across a reload and pages through their runs', async () => {
		let now = 1_700_000_000_000;
		const store = new AgentSessionStore(() => ({ folder, db }));
		const forgotten: string[] = [];
		const tools = sessionTools({ store, project, forgetSession: (id) => forgotten.push(id), now: () => now });
		const started = (await tools.start_session!(agentCall('start_session', { title: 'Orders' }), {})) as { sessionId: string };

		for (let i = 1; i <= 12; i += 1) {
			const status = i === 12 ? 500 : 200;
			const tests = i === 1 ? [{ passed: true }, { passed: false }] : null;
			const runId = await recordRun(db, `r${i}`, i % 2 ? 'GET' : 'POST', `https://api.test/orders/${i % 3}?page=${i}`, { status, duration_ms: i, tests });
			await recordAgentEvent(db, {
				ts: now + i * 1000,
				client: 'claude',
				kind: 'tool',
				name: i === 2 ? 'get_order' : 'send_request',
				ok: true,
				summary: 's',
				runId,
				agentSession: started.sessionId,
				detail: i === 3 ? { kind: 'send', sentPath: '/sent/3', as: { provider: 'Acme', sender: 'admin', org: 'o1' } } : null
			});
		}

		// A fresh store reads the open session back from the table.
		const reloaded = new AgentSessionStore(() => ({ folder, db }));
		const again = sessionTools({ store: reloaded, project, forgetSession: (id) => forgotten.push(id), now: () => now });
		const page = (await again.get_session!(agentCall('get_session', { limit: 500 }), {})) as Record<string, unknown>;
		const runs = page.runs as Record<string, unknown>[];
		expect(runs).toHaveLength(12);
		expect(page.nextOffset).toBeUndefined();
		expect(runs[0]).toEqual({ runId: expect.any(Number), at: new Date(now + 1000).toISOString(), method: 'GET', path: '/orders/1?page=1', status: 200, durationMs: 1, tests: '1/2' });
		expect(runs[1]!.tool).toBe('get_order');
		expect(runs[2]).toMatchObject({ path: '/sent/3', as: { sender: 'admin', org: 'o1' } });
		expect(page.totals).toEqual({
			requests: 12,
			failures: 1,
			statuses: { '200': 11, '500': 1 },
			tests: { passed: 1, total: 2 },
			endpoints: 7,
			spanMs: 11_000,
			calls: 12,
			callErrors: 0
		});
		const beyond = (await again.get_session!(agentCall('get_session', { offset: 40, limit: 5 }), {})) as Record<string, unknown>;
		expect([beyond.runs, beyond.total, beyond.nextOffset]).toEqual([[], 12, undefined]);
		const first = (await again.get_session!(agentCall('get_session', { limit: 5 }), {})) as Record<string, unknown>;
		expect(first.nextOffset).toBe(5);

		now += 5000;
		const context = {};
		const ended = (await again.end_session!(agentCall('end_session', { summary: 'done' }), context)) as Record<string, unknown>;
		expect((ended.lastRuns as { runId: number }[]).map((r) => r.runId)).toEqual(runs.slice(2).map((r) => r.runId));
		expect(ended.note).toBe('12 requests in total — get_session { sessionId } pages through all of them');
		expect(context).toEqual({ agentSession: started.sessionId, summary: 'ended "Orders" · 12 requests' });
		expect(forgotten).toEqual([started.sessionId]);
		const listed = (await again.list_sessions!(agentCall('list_sessions', { allClients: true }), {})) as { sessions: Record<string, unknown>[] };
		expect(listed.sessions).toEqual([
			{ sessionId: started.sessionId, title: 'Orders', status: 'ended', startedAt: expect.any(String), endedAt: new Date(now).toISOString(), summary: 'done', client: 'claude' }
		]);
	}, 30_000);
});
