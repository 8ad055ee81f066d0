// The history database against the real SQL plugin, through a headless native session.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { SqlConnection } from '$lib/ipc';
import { NativeSession } from '$lib/ipc/session';
import { settings } from '$lib/settings/settings.svelte';
import { agentEvents, allowFinding, allowedFingerprints, recordAgentEvent, sessionCounts } from './agent';
import { HOLD_MS, HistoryDb, historyProblemText } from './db';
import {
	applyRetention,
	clearHistory,
	deleteRun,
	lastPassingRun,
	latestRuns,
	recordChainRun,
	recordRun,
	runById,
	runUploads
} from './runs';
import { addVersion, appendLog, cacheDocument, cachedDocument, latestChanges, versions } from './specs';

let session: NativeSession;
let db: HistoryDb;
let folder: string;

beforeAll(() => {
	session = new NativeSession().withDataDir();
});
afterAll(() => session.close());

beforeEach(() => {
	folder = mkdtempSync(join(session.home, 'project-'));
	db = new HistoryDb();
	db.setFolder(folder);
});
afterEach(() => {
	db.setFolder(null);
	vi.useRealTimers();
	settings.update({ recordResponseBodies: true });
});

const sql = async (query: string, values: (string | number)[] = []) => (await db.connection())!.select(query, values);
const names = async (type: string) =>
	(await sql(`SELECT name FROM sqlite_master WHERE type = $1 AND name NOT LIKE 'sqlite_%' ORDER BY name`, [type])).map(
		(r) => String(r.name)
	);
const columns = async (table: string) => (await sql(`SELECT name FROM pragma_table_info($1)`, [table])).map((r) => r.name);
const ok = (status: number, body = 'hello') => ({ status, duration_ms: 12, body });

describe('opening', () => {
	it('does nothing without a folder', async () => {
		const none = new HistoryDb();
		const before = session.calls.length;
		expect(await recordRun(none, 'n', 'GET', 'u', ok(200))).toBeNull();
		expect(await latestRuns(none)).toEqual([]);
		expect(session.calls.length).toBe(before);
	});

	it('creates every table, the full-text index and the indexes', async () => {
		const tables = await names('table');
		expect(tables.filter((t) => !t.startsWith('run_history_fts'))).toEqual([
			'agent_events',
			'agent_sessions',
			'chain_run_history',
			'contract_drift_history',
			'langgraph_run_history',
			'run_history',
			'schema_baseline',
			'secret_scan_allowlist',
			'spec_baseline',
			'spec_cache',
			'spec_change_log',
			'spec_review_state',
			'spec_version'
		]);
		expect(tables).toContain('run_history_fts');
		expect(await names('index')).toEqual([
			'agent_events_agent_session',
			'agent_events_session',
			'agent_events_ts',
			'agent_sessions_client',
			'contract_drift_provider',
			'run_history_endpoint',
			'run_history_source',
			'spec_change_log_provider',
			'spec_change_log_time',
			'spec_version_provider'
		]);
		expect(await columns('run_history')).toEqual([
			'id', 'ts', 'name', 'method', 'url', 'status', 'duration_ms', 'body_snippet', 'protocol', 'source',
			'source_detail', 'request_bytes', 'response_bytes', 'error', 'cloud_synced', 'request_json', 'tests_json',
			'script_logs_json', 'redacted'
		]);
	});

	it('upgrades a database of an earlier version and keeps its rows', async () => {
		const old = join(folder, 'old');
		mkdirSync(join(old, '.morvane'), { recursive: true });
		const conn = await SqlConnection.load(join(old, '.morvane', 'morvane.db'));
		await conn.execute(`CREATE TABLE run_history (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL,
			name TEXT NOT NULL, method TEXT NOT NULL, url TEXT NOT NULL, status INTEGER NOT NULL,
			duration_ms INTEGER NOT NULL, body_snippet TEXT NOT NULL)`);
		await conn.execute(`CREATE TABLE agent_events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL,
			client TEXT NOT NULL, client_version TEXT, session TEXT, kind TEXT NOT NULL, tool TEXT, decision TEXT,
			status TEXT, duration_ms INTEGER, bytes_out INTEGER, run_id INTEGER, provider_id TEXT, endpoint_id TEXT,
			summary TEXT NOT NULL, args_preview TEXT, error TEXT, note TEXT)`);
		await conn.execute(`INSERT INTO run_history (ts, name, method, url, status, duration_ms, body_snippet)
			VALUES (1, 'old', 'GET', 'http://a', 200, 5, 'x')`);
		db.setFolder(old);
		const [row] = await latestRuns(db);
		expect(row).toMatchObject({ name: 'old', cloud_synced: 0, request_json: null, redacted: 0 });
		expect(await columns('agent_events')).toContain('agent_session');
		expect(await columns('chain_run_history')).toContain('source_detail');
		// Opening again: every upgrade statement fails now, and the opening still succeeds.
		const again = new HistoryDb();
		again.setFolder(old);
		expect(await again.connection()).not.toBeNull();
	});

	it('shares one opening between concurrent first callers', async () => {
		const before = session.calls.filter((c) => c.cmd === 'ensure_data_dir').length;
		const [a, b] = await Promise.all([db.connection(), db.connection()]);
		expect(a).toBe(b);
		expect(session.calls.filter((c) => c.cmd === 'ensure_data_dir').length - before).toBe(1);
	});

	it('runs without history, told once, when the native side refuses the database', async () => {
		const reason = 'the history database is not opened: .morvane/morvane.db is a symbolic link';
		session.onLocal('ensure_data_dir', () => {
			throw reason;
		});
		const told: string[] = [];
		db.onRefused = (text) => told.push(text);
		expect(await recordRun(db, 'n', 'GET', 'u', ok(200))).toBeNull();
		expect(await latestRuns(db)).toEqual([]);
		expect(await db.connection()).toBeNull();
		expect(told).toEqual([reason]);
		session.withDataDir();
	});

	it('refuses to open a database file that is a link', async () => {
		const other = join(folder, 'other.db');
		const theirs = await SqlConnection.load(other);
		await theirs.execute('CREATE TABLE theirs (x)');
		await theirs.close();
		mkdirSync(join(folder, 'linked'));
		symlinkSync(other, join(folder, 'linked', 'morvane.db'));
		await expect(SqlConnection.load(join(folder, 'linked', 'morvane.db'))).rejects.toBeTruthy();
	});

	it('tells once, with the reason, of a database it cannot read or keep runs in', async () => {
		const told: (string | null)[] = [];
		db.onProblem = (text) => told.push(text);
		// Damaged: what the file holds is not a database.
		mkdirSync(join(folder, '.morvane'), { recursive: true });
		writeFileSync(join(folder, '.morvane', 'morvane.db'), 'x'.repeat(4096));
		await expect(latestRuns(db)).rejects.toBeTruthy();
		await expect(latestRuns(db)).rejects.toBeTruthy();
		expect(told).toHaveLength(1);
		expect(told[0]).toMatch(/^History cannot be read or kept: .*not a database.*\. Sending works all the same\.$/);
		db.setFolder(null);
		expect(told.at(-1)).toBeNull();
	});

	it('tells of a run not kept behind another program holding the database longer than the wait', async () => {
		await recordRun(db, 'first', 'GET', 'u', ok(200));
		const told: (string | null)[] = [];
		db.onProblem = (text) => told.push(text);
		const path = join(folder, '.morvane', 'morvane.db');
		// Another program's write lock, held past the 5 s a write waits for it.
		const holder = spawn('python3', ['-c', `import sqlite3,sys,time\nc=sqlite3.connect(sys.argv[1],isolation_level=None)\nc.execute('BEGIN EXCLUSIVE')\nprint('held',flush=True)\ntime.sleep(30)`, path]);
		try {
			await new Promise<void>((held) => holder.stdout.once('data', () => held()));
			await expect(recordRun(db, 'second', 'GET', 'u', ok(200))).rejects.toBeTruthy();
			expect(told).toEqual([expect.stringMatching(/^A run was not kept: another program held the history database .* for more than 5 seconds/)]);
		} finally {
			holder.kill();
		}
	}, 20_000);

	it.each([
		['attempt to write a readonly database', /^The project folder cannot be written, so new runs are not kept here\. The runs saved before still show\.$/],
		['database is locked', /^A run was not kept: another program held/],
		['database disk image is malformed', /^History cannot be read or kept: database disk image is malformed\./]
	])('words %j for the History view', (error, text) => {
		expect(historyProblemText(new Error(error))).toMatch(text);
	});

	it('starts again after a failed opening', async () => {
		session.onLocal('ensure_data_dir', () => {
			throw 'disk full';
		});
		await expect(db.connection()).rejects.toBe('disk full');
		session.withDataDir();
		expect(await db.connection()).not.toBeNull();
	});
});

describe('recording runs', () => {
	it('keeps the first 2000 characters of the body, or none when bodies are not recorded', async () => {
		const id = await recordRun(db, 'big', 'GET', 'http://a', ok(200, 'x'.repeat(5000)));
		expect((await runById(db, id!))!.body_snippet).toHaveLength(2000);
		const astral = await recordRun(db, 'astral', 'GET', 'http://a', ok(200, '😀'.repeat(3000)));
		expect((await runById(db, astral!))!.body_snippet).toBe('😀'.repeat(2000));
		// The redactor reads a prefix of the body: one that ends inside a character still crosses whole.
		const split = await recordRun(db, 'split', 'GET', 'http://a', ok(200, `${'a'.repeat(15_999)}😀 and more`), { error: 'kept' });
		expect([(await runById(db, split!))!.body_snippet, (await runById(db, split!))!.error]).toEqual(['a'.repeat(2000), 'kept']);
		settings.update({ recordResponseBodies: false });
		const off = await recordRun(db, 'off', 'GET', 'http://a', ok(200));
		expect((await runById(db, off!))!.body_snippet).toBe('');
	});

	it('records a failed send with status 0, its error and the script lines of its log', async () => {
		const error = 'pre-request script failed: boom (log: first |  | second)';
		const id = await recordRun(db, 'f', 'POST', 'http://a', null, { error, protocol: 'http', sourceDetail: { x: 1 } });
		const row = (await runById(db, id!))!;
		expect(row).toMatchObject({ status: 0, duration_ms: 0, error, protocol: 'http', source: null, source_detail: '{"x":1}' });
		expect(JSON.parse(row.script_logs_json!)).toEqual([
			{ source: 'pre', message: 'first' },
			{ source: 'pre', message: 'second' }
		]);
	});

	const requestJson = JSON.stringify({
		url: 'http://a',
		headers: { Authorization: 'Bearer abcdefghijklmnop', 'X-Tenant': 'k-123456789', Accept: 'json' },
		query: { api_key: 'short', page: '2' },
		auth: { inline: { scheme: 'apiKey', placement: 'query', name: 'api_key' }, inject: { name: 'X-Tenant' } }
	});
	const utf16 = (text: string) => [...text].map((c) => c.charCodeAt(0).toString(16).padStart(2, '0') + '00').join('');
	it.each([
		['the token as sent', 'Bearer abcdefghijklmnop', '•••'],
		['the token in base64', btoa('abcdefghijklmnop'), '•••'],
		['a Basic form of the token', `Basic ${btoa('me:abcdefghijklmnop')}`, 'Basic •••'],
		['the key its auth names, in UTF-16 hex', utf16('k-123456789'), '•••'],
		['the key, base64 then percent-encoded', encodeURIComponent(btoa('k-123456789')), '•••']
	])('stores no credential the send carried, %s in the reply included', async (_, echo, hidden) => {
		const id = await recordRun(db, 'a', 'GET', 'http://a', ok(200, `{"echo":"${echo}"}`), { requestJson, error: `seen ${echo}` });
		const row = (await runById(db, id!))!;
		const stored = JSON.parse(row.request_json!);
		expect(stored.headers).toEqual({ Authorization: '•••', 'X-Tenant': '•••', Accept: 'json' });
		expect(stored.query).toEqual({ api_key: '•••', page: '2' });
		expect([row.body_snippet, row.error]).toEqual([`{"echo":"${hidden}"}`, `seen ${hidden}`]);
		expect(row.redacted).toBe(1);
	});

	it('finds the last passing run with a body and passing tests', async () => {
		const good = await recordRun(db, 'r', 'GET', 'http://e', { ...ok(200), tests: [{ passed: true }] });
		await recordRun(db, 'r', 'GET', 'http://e', { ...ok(201), tests: [{ passed: true }, { passed: false }] });
		const empty = await recordRun(db, 'r', 'GET', 'http://e', ok(200, ''));
		expect((await lastPassingRun(db, 'GET', 'http://e', empty))!.id).toBe(good);
		expect(await lastPassingRun(db, 'GET', 'http://e', good)).toBeNull();
	});

	it('records a chain run and the runs of its request nodes', async () => {
		const id = await recordChainRun(
			db,
			'login',
			40,
			[
				{ id: 'a', kind: 'request', status: 200, body: 'ok', sentRequest: { method: 'POST', url: 'http://x' } },
				{ id: 'b', kind: 'request', error: 'refused' },
				{ id: 'c', kind: 'request', skipped: true, status: 200 },
				{ id: 'd', kind: 'script', status: 1 }
			],
			null
		);
		const [chain] = await sql('SELECT success, nodes FROM chain_run_history WHERE id = $1', [id!]);
		expect(chain!.success).toBe(0);
		expect(JSON.parse(chain!.nodes as string)[1]).toEqual({ id: 'b', kind: 'request', durationMs: 0, retried: false, skipped: false, error: 'refused' });
		await vi.waitFor(async () => expect(await latestRuns(db)).toHaveLength(2));
		const runs = (await latestRuns(db)).map((r) => [r.name, r.method, r.url, r.status, r.error]);
		expect(runs).toContainEqual(['login · a', 'POST', 'http://x', 200, null]);
		expect(runs).toContainEqual(['login · b', '', 'b', 0, 'refused']);
	});

	it('writes every node run of a long chain, across several statements', async () => {
		const nodes = Array.from({ length: 450 }, (_, i) => ({ id: `n${i}`, kind: 'request', status: 200, body: String(i), sentRequest: { method: 'GET', url: `http://x/${i}` } }));
		await recordChainRun(db, 'long', 1, nodes, null);
		await vi.waitFor(async () => expect((await sql('SELECT COUNT(*) AS n FROM run_history'))[0]!.n).toBe(450));
		const [last] = await sql('SELECT name, url, body_snippet, source FROM run_history WHERE name = $1', ['long · n449']);
		expect(last).toEqual({ name: 'long · n449', url: 'http://x/449', body_snippet: '449', source: 'chain' });
	});

	it('marks uploaded rows', async () => {
		const a = await recordRun(db, 'a', 'GET', 'u', ok(200));
		const b = await recordRun(db, 'b', 'GET', 'u', ok(200));
		await runUploads.markUploaded(db, [a!]);
		expect((await runUploads.next(db)).map((r) => r.id)).toEqual([b]);
	});

	it('offers rows to upload by time, oldest first, less the skipped ids', async () => {
		const ids: number[] = [];
		for (const ts of [30, 10, 20, 5]) {
			ids.push((await db.execute('INSERT INTO run_history (ts, name, method, url, status, duration_ms, body_snippet) VALUES ($1, $2, $3, $4, $5, $6, $7)', [ts, 'n', 'GET', 'u', 200, 1, '']))!);
		}
		const [at30, at10, at20, at5] = ids;
		expect((await runUploads.next(db, 3)).map((r) => r.id)).toEqual([at5, at10, at20]);
		expect((await runUploads.next(db, 3, [at10!, at5!])).map((r) => r.id)).toEqual([at20, at30]);
	});
});

describe('deleting runs', () => {
	const search = (term: string) => sql('SELECT rowid FROM run_history_fts WHERE run_history_fts MATCH $1', [term]);

	it('keeps the full-text index in step after every deletion', async () => {
		const a = await recordRun(db, 'alpha', 'GET', 'http://one', ok(200, 'needle'));
		await recordRun(db, 'beta', 'GET', 'http://two', ok(200, 'needle'));
		await deleteRun(db, a!);
		expect((await search('needle')).length).toBe(1);
		expect((await search('alpha')).length).toBe(0);
		await clearHistory(db);
		expect(await search('needle')).toEqual([]);
	});

	it('prunes runs older than the retention when a project opens', async () => {
		vi.useFakeTimers({ toFake: ['Date'] });
		const now = Date.UTC(2026, 0, 31);
		vi.setSystemTime(now - 604_800_001);
		await recordRun(db, 'old', 'GET', 'u', ok(200));
		vi.setSystemTime(now - 604_799_000);
		await recordRun(db, 'new', 'GET', 'u', ok(200));
		await applyRetention(db, 0, now);
		expect(await latestRuns(db)).toHaveLength(2);
		await applyRetention(db, 7, now);
		expect((await latestRuns(db)).map((r) => r.name)).toEqual(['new']);
	});
});

describe('specs, allowlist and agent events', () => {
	it('caps a provider at its newest fifty versions', async () => {
		for (const v of [1, 10, 11, 59]) await addVersion(db, 'p', v, [{ id: v }]);
		await addVersion(db, 'q', 1, []);
		await addVersion(db, 'p', 60, []);
		expect((await versions(db, 'p')).map((v) => v.version)).toEqual([60, 59, 11]);
		expect((await versions(db, 'q')).map((v) => v.version)).toEqual([1]);
	});

	it('gives a cached document only for the URL it came from', async () => {
		await cacheDocument(db, 'p', 'http://spec/a', { openapi: '3.1.0' });
		expect((await cachedDocument(db, 'p', 'http://spec/a'))!.document).toEqual({ openapi: '3.1.0' });
		expect(await cachedDocument(db, 'p', 'http://spec/b')).toBeNull();
	});

	it('reads change-log details back and drops entries older than ninety days', async () => {
		const now = Date.now();
		await appendLog(db, 'p', now - 7_776_000_001, [{ endpointId: 'e0', kind: 'removed', summary: 'old' }]);
		await appendLog(db, 'p', now, [{ endpointId: 'e1', kind: 'added', summary: 'Added GET /a', details: ['x'] }]);
		expect(await latestChanges(db, 'p', 10)).toMatchObject([
			{ providerId: 'p', endpointId: 'e1', kind: 'added', summary: 'Added GET /a', details: ['x'] }
		]);
	});

	it('allows a fingerprint once and keeps its first time', async () => {
		vi.useFakeTimers({ toFake: ['Date'] });
		vi.setSystemTime(1000);
		const finding = { fingerprint: 'f1', kind: 'aws', fieldPath: 'headers.x' };
		await allowFinding(db, finding, 'a.yaml');
		vi.setSystemTime(2000);
		await allowFinding(db, finding, 'b.yaml');
		expect(await sql('SELECT created_at, file_path FROM secret_scan_allowlist')).toEqual([
			{ created_at: 1000, file_path: 'a.yaml' }
		]);
		expect([...(await allowedFingerprints(db, [finding, { ...finding, fingerprint: 'f2' }]))]).toEqual(['f1']);
		expect(await allowedFingerprints(db, [])).toEqual(new Set());
	});

	it('writes the agent events of one moment in one batch, each with its own id', async () => {
		const before = session.calls.length;
		const ids = await Promise.all(
			['a', 'b', 'c'].map((summary, i) => recordAgentEvent(db, { ts: i, client: 'c', kind: 'tool', name: 't', ok: true, summary }))
		);
		const batches = session.calls.slice(before).filter((c) => c.cmd === 'plugin:sql|batch');
		expect(batches).toHaveLength(1);
		expect(new Set(ids).size).toBe(3);
		const rows = await sql('SELECT id, summary FROM agent_events ORDER BY id');
		expect(rows.map((r) => [r.id, r.summary])).toEqual(['a', 'b', 'c'].map((summary, i) => [ids[i], summary]));
	});

	it('holds queued writes until released, or HOLD_MS at most, and sends them in one batch', async () => {
		await db.connection();
		const insert = `INSERT INTO agent_events (ts, client, kind, summary) VALUES (1, 'c', 'tool', $1)`;
		const batches = () => session.calls.filter((c) => c.cmd === 'plugin:sql|batch').length;
		const before = batches();
		const release = db.holdWrites();
		const first = db.queueWrite(insert, ['one']);
		await new Promise((done) => setTimeout(done, 20));
		const second = db.queueWrite(insert, ['two']);
		await new Promise((done) => setTimeout(done, 20));
		expect(batches()).toBe(before);
		release();
		release();
		expect(new Set(await Promise.all([first, second])).size).toBe(2);
		expect(batches()).toBe(before + 1);
		// Never released, a hold ends at its bound.
		db.holdWrites();
		const started = Date.now();
		await db.queueWrite(insert, ['three']);
		expect(Date.now() - started).toBeGreaterThanOrEqual(HOLD_MS - 5);
	});

	it('hands held writes over to a read at once', async () => {
		await db.connection();
		const release = db.holdWrites();
		void db.queueWrite(`INSERT INTO agent_events (ts, client, kind, summary) VALUES (1, 'c', 'tool', 'held')`);
		expect((await agentEvents(db)).map((e) => e.summary)).toEqual(['held']);
		release();
	});

	it('reads and deletes after the writes queued before them', async () => {
		await db.connection();
		const insert = `INSERT INTO agent_events (ts, client, kind, summary) VALUES (1, 'c', 'tool', $1)`;
		void db.queueWrite(insert, ['one']);
		expect((await agentEvents(db)).map((e) => e.summary)).toEqual(['one']);
		void db.queueWrite(insert, ['two']);
		await db.execute('DELETE FROM agent_events');
		expect(await agentEvents(db)).toEqual([]);
	});

	it('fails only the write that fails when a batch cannot go whole', async () => {
		const written = await Promise.allSettled([
			db.queueWrite(`INSERT INTO agent_events (ts, client, kind, summary) VALUES (1, 'c', 'tool', $1)`, ['kept']),
			db.queueWrite('INSERT INTO nowhere VALUES (1)'),
			db.queueWrite(`INSERT INTO agent_events (ts, client, kind, summary) VALUES (2, 'c', 'tool', $1)`, ['kept too'])
		]);
		expect(written.map((w) => w.status)).toEqual(['fulfilled', 'rejected', 'fulfilled']);
		expect((await sql('SELECT summary FROM agent_events ORDER BY id')).map((r) => r.summary)).toEqual(['kept', 'kept too']);
	});

	it('writes what was queued for a folder into that folder after a switch', async () => {
		await db.connection();
		const first = db.queueWrite(`INSERT INTO agent_events (ts, client, kind, summary) VALUES (1, 'c', 'tool', 'first')`);
		const old = folder;
		db.setFolder(mkdtempSync(join(session.home, 'project-')));
		expect(await first).toBeGreaterThan(0);
		expect(await agentEvents(db)).toEqual([]);
		db.setFolder(old);
		expect((await agentEvents(db)).map((e) => e.summary)).toEqual(['first']);
	});

	it('prunes month-old agent events before the first insert and clamps the list limit', async () => {
		const conn = (await db.connection())!;
		const now = Date.now();
		await conn.execute(`INSERT INTO agent_events (ts, client, kind, summary) VALUES ($1, 'c', 'tool', 'old')`, [
			now - 31 * 86_400_000
		]);
		const run = await recordRun(db, 'r', 'GET', 'u', ok(200));
		await recordAgentEvent(db, { ts: now, client: 'c', kind: 'tool', name: 't', ok: false, summary: 's', runId: run, agentSession: 'S' });
		await recordAgentEvent(db, { ts: now + 1, client: 'c', kind: 'approval', askedTool: 't', ok: true, durationMs: 5, summary: 'a' });
		const events = await agentEvents(db);
		expect(events.map((e) => [e.summary, e.tool, e.status, e.duration_ms])).toEqual([
			['s', 't', 'error', null],
			['a', 't', null, null]
		]);
		expect(await agentEvents(db, { limit: 0 })).toHaveLength(1);
		expect(await sessionCounts(db, 'S')).toEqual({ calls: 1, errors: 1 });
	});
});
