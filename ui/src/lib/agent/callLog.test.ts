import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { NativeSession } from '$lib/ipc/session';
import { HistoryDb } from '$lib/history/db';
import { AgentCallLog, previewText } from './callLog.svelte';

describe('previewText', () => {
	it.each([
		['masks credentials by key and collapses white space', { password: 'hunter2', note: 'two   words' }, '{"password":"••••","note":"two words"}'],
		['masks nested header maps whole', { req: { headers: { a: 'b' }, Token: 'x' } }, '{"req":{"headers":"••••","Token":"••••"}}'],
		['masks secret-looking strings anywhere', { q: 'ghp_0123456789abcdefghijABCDEFGHIJ012345' }, '{"q":"••••"}'],
		['keeps the first 20 items of a list', Array.from({ length: 25 }, (_, i) => i), JSON.stringify(Array.from({ length: 20 }, (_, i) => i))],
		['cuts deep nesting', { a: { b: { c: { d: { e: { f: { g: { h: { i: { j: 1 } } } } } } } } } }, '{"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":"…"}}}}}}}}}'],
		['gives no preview for empty values', {}, undefined],
		['gives no preview for null', null, undefined]
	])('%s', (_name, value, expected) => {
		expect(previewText(value)).toBe(expected);
	});

	it('cuts a long text to 199 characters and an ellipsis', () => {
		const preview = previewText('x'.repeat(250))!;
		expect(preview).toHaveLength(200);
		expect(preview.endsWith('x…')).toBe(true);
	});
});

describe('AgentCallLog', () => {
	let session: NativeSession;
	beforeAll(() => {
		session = new NativeSession().withDataDir();
	});
	afterAll(() => session.close());

	it('never logs a variable value and counts only calls', () => {
		const log = new AgentCallLog(new HistoryDb());
		log.call('tool', 'claude', 'set_variable', 's', { ok: true, args: { name: 'k', value: 'plain' }, result: { ok: true } });
		log.server('start', 'listening');
		log.approval('claude', 'send', 'denied', 'no', { tool: 'send_request' });
		expect(log.events[0]!.argsPreview).toBe('{"name":"k","value":"••••"}');
		expect(log.events[2]).toMatchObject({ kind: 'approval', ok: false, note: 'no', tool: 'send_request', name: 'approval' });
		expect([log.callCount, log.lastClient]).toEqual([1, 'claude']);
		log.resetCounters();
		expect([log.callCount, log.lastClient]).toEqual([0, null]);
	});

	it('keeps the newest 500 in memory and every entry in the table', async () => {
		const db = new HistoryDb();
		db.setFolder(mkdtempSync(join(session.home, 'project-')));
		const log = new AgentCallLog(db);
		for (let i = 0; i < 501; i += 1) log.call('tool', 'claude', 'get_run', `run ${i}`, { ok: true, args: { id: i }, runId: null });
		expect(log.events).toHaveLength(500);
		expect(log.events[0]!.summary).toBe('run 1');
		await vi.waitFor(() => expect(log.persistedSeq).toBe(501), { timeout: 20_000 });
		const rows = await db.select<{ n: number }>('SELECT COUNT(*) AS n FROM agent_events');
		expect(rows[0]!.n).toBe(501);
		expect(log.events.at(-1)!.dbId).toBeGreaterThan(0);
		db.setFolder(null);
	}, 30_000);
});
