import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { NativeSession } from '$lib/ipc/session';
import { HistoryDb } from '$lib/history/db';
import { readCredentials } from '$lib/secrets/credentials';
import { AgentCallLog, previewQuestions, previewText } from './callLog.svelte';

let session: NativeSession;
beforeAll(() => {
	session = new NativeSession().withDataDir();
});
afterAll(() => session.close());

// A preview as the log writes it: the native rule asked once about what it would show.
async function preview(value: unknown): Promise<string | undefined> {
	const { texts, names } = previewQuestions(value);
	return previewText(value, await readCredentials(texts, names));
}

describe('previewText', () => {
	it.each([
		['masks credentials by key and collapses white space', { password: 'hunter2', note: 'two   words' }, '{"password":"•••","note":"two words"}'],
		['masks nested header maps whole', { req: { headers: { a: 'b' }, Token: 'x' } }, '{"req":{"headers":"•••","Token":"•••"}}'],
		['masks secret-looking strings anywhere', { q: 'ghp_0123456789abcdefghijABCDEFGHIJ012345', by: 'ada@corp.example' }, '{"q":"•••","by":"•••"}'],
		['masks members the native rule names, whatever their spelling', { 'X-Api-Key': 'abc', sessionId: 's1', keyword: 'pets' }, '{"X-Api-Key":"•••","sessionId":"•••","keyword":"pets"}'],
		['keeps the first 20 items of a list', Array.from({ length: 25 }, (_, i) => i), JSON.stringify(Array.from({ length: 20 }, (_, i) => i))],
		['cuts deep nesting', { a: { b: { c: { d: { e: { f: { g: { h: { i: { j: 1 } } } } } } } } } }, '{"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":"…"}}}}}}}}}'],
		['gives no preview for empty values', {}, undefined],
		['gives no preview for null', null, undefined]
	])('%s', async (_name, value, expected) => {
		expect(await preview(value)).toBe(expected);
	});

	it('cuts a long text to 199 characters and an ellipsis', async () => {
		const line = (await preview('x'.repeat(250)))!;
		expect(line).toHaveLength(200);
		expect(line.endsWith('x…')).toBe(true);
	});
});

describe('AgentCallLog', () => {
	it('never logs a variable value and counts only calls', async () => {
		const log = new AgentCallLog(new HistoryDb());
		log.call('tool', 'claude', 'set_variable', 's', { ok: true, args: { name: 'k', value: 'plain' }, result: { ok: true } });
		log.call('tool', 'claude', 'send_request', 's', { ok: true, args: { headers: { Authorization: 'Bearer t0k3n-abc' }, url: 'https://a:pw-1@h.test' }, result: { ok: true } });
		log.server('start', 'listening');
		log.approval('claude', 'send', 'denied', 'no', { tool: 'send_request' });
		// No preview before the native rule has read it, then the masked one.
		expect(log.events[0]!.argsPreview).toBeUndefined();
		await vi.waitFor(() => expect(log.events[0]!.argsPreview).toBe('{"name":"k","value":"•••"}'));
		expect(log.events[1]!.argsPreview).toBe('{"headers":"•••","url":"•••"}');
		expect(log.events[3]).toMatchObject({ kind: 'approval', ok: false, note: 'no', tool: 'send_request', name: 'approval' });
		expect([log.callCount, log.lastClient]).toEqual([2, 'claude']);
		log.resetCounters();
		expect([log.callCount, log.lastClient]).toEqual([0, null]);
	});

	it('keeps the newest 500 in memory and every entry in the table', async () => {
		const db = new HistoryDb();
		db.setFolder(mkdtempSync(join(session.home, 'project-')));
		const log = new AgentCallLog(db);
		const asked = () => session.calls.filter((c) => c.cmd === 'credential_spans').length;
		const askedBefore = asked();
		for (let i = 0; i < 501; i += 1) log.call('tool', 'claude', 'get_run', `run ${i}`, { ok: true, args: { id: i }, runId: null });
		expect(log.events).toHaveLength(500);
		expect(log.events[0]!.summary).toBe('run 1');
		await vi.waitFor(() => expect(log.persistedSeq).toBe(501), { timeout: 20_000 });
		const rows = await db.select<{ n: number }>('SELECT COUNT(*) AS n FROM agent_events');
		expect(rows[0]!.n).toBe(501);
		// The rows get their previews once the native rule has read them all, in one question.
		await vi.waitFor(async () => {
			const first = await db.select<{ args_preview: string | null }>('SELECT args_preview FROM agent_events ORDER BY id LIMIT 1');
			expect(first[0]!.args_preview).toBe('{"id":0}');
		});
		expect(asked() - askedBefore).toBe(1);
		expect(log.events.at(-1)!.dbId).toBeGreaterThan(0);
		db.setFolder(null);
	}, 30_000);

	it('writes a call and its preview to the project open when it was made, never to the next', async () => {
		const db = new HistoryDb();
		const [a, b] = [mkdtempSync(join(session.home, 'a-')), mkdtempSync(join(session.home, 'b-'))];
		const log = new AgentCallLog(db);
		const rows = () => db.select<{ summary: string; args_preview: string | null }>('SELECT summary, args_preview FROM agent_events');
		db.setFolder(b);
		log.call('tool', 'claude', 'get_run', 'in b', { ok: true, args: { id: 'b' }, runId: null });
		await vi.waitFor(async () => expect(await rows()).toEqual([{ summary: 'in b', args_preview: '{"id":"b"}' }]));
		db.setFolder(a);
		await db.connection();
		log.call('tool', 'claude', 'get_run', 'in a', { ok: true, args: { id: 'a' }, runId: null });
		db.setFolder(b);
		// Past the preview batch's window, when the call's preview would be written.
		await new Promise((resolve) => setTimeout(resolve, 800));
		expect(await rows()).toEqual([{ summary: 'in b', args_preview: '{"id":"b"}' }]);
		db.setFolder(null);
	});
});
