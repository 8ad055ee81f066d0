// Agent sessions: the unit of work of one agent, held open in memory and kept in the project's table.
import type { HistoryDb } from '$lib/history/db';
import { parseJson } from '$lib/history/db';
import { saveSession, sessionById, sessionCalls, sessionCounts, sessions as listSessions, type AgentSession } from '$lib/history/agent';

export type { AgentSession };

export const IDLE_MS = 30 * 60_000;
const TOUCH_WRITE_MS = 60_000;
const LOADED_OPEN = 200;
const ID_ALPHABET = 'abcdefghijkmnpqrstuvwxyz23456789';

export const START_HINT =
	'call start_session { title, goal } first and pass the returned sessionId — every request an agent sends belongs to a session, so you (and the user) can find its history later';

export function newSessionId(): string {
	const bytes = crypto.getRandomValues(new Uint8Array(10));
	// 256 is a multiple of the alphabet's 32 letters, so every letter is equally likely.
	return `s_${Array.from(bytes, (b) => ID_ALPHABET[b % ID_ALPHABET.length]).join('')}`;
}

export const isOpen = (s: AgentSession, now: number) => s.endedAt === null && now - s.lastActiveAt < IDLE_MS;

/** The project's table of sessions; every operation is a no-op without a database. */
export class AgentSessionTable implements SessionTable {
	constructor(private readonly db: HistoryDb) {}
	insert = (s: AgentSession) => saveSession(this.db, s);
	update = (s: AgentSession) => saveSession(this.db, s);
	get = (id: string) => sessionById(this.db, id);
	list = (client: string | null, includeEnded: boolean, limit: number) =>
		listSessions(this.db, client, includeEnded, Math.min(500, Math.max(1, limit)));
	calls = (id: string) => sessionCalls(this.db, id) as Promise<Record<string, unknown>[]>;
	counts = (id: string) => sessionCounts(this.db, id);
}

export interface SessionTable {
	insert(s: AgentSession): Promise<void>;
	update(s: AgentSession): Promise<void>;
	get(id: string): Promise<AgentSession | null>;
	list(client: string | null, includeEnded: boolean, limit: number): Promise<AgentSession[]>;
	calls(id: string): Promise<Record<string, unknown>[]>;
	counts(id: string): Promise<{ calls: number; errors: number }>;
}

/** The table of a project without a folder: the page's memory, lost with the page. */
export class MemorySessionTable implements SessionTable {
	#rows = new Map<string, AgentSession>();
	insert = async (s: AgentSession) => void this.#rows.set(s.id, { ...s });
	update = this.insert;
	get = async (id: string) => {
		const row = this.#rows.get(id);
		return row ? { ...row } : null;
	};
	list = async (client: string | null, includeEnded: boolean, limit: number) =>
		[...this.#rows.values()]
			.filter((s) => (client === null || s.client === client) && (includeEnded || s.endedAt === null))
			.sort((a, b) => b.startedAt - a.startedAt)
			.slice(0, Math.min(500, Math.max(1, limit)))
			.map((s) => ({ ...s }));
	calls = async () => [];
	counts = async () => ({ calls: 0, errors: 0 });
}

export interface Resolution {
	session: AgentSession | null;
	error: string | null;
}

export interface SessionStart {
	client: string;
	clientVersion: string | null;
	title: string;
	goal: string | null;
	defaults: Record<string, string>;
}

/** Where the store keeps its sessions: the active project's folder and its database. */
export type SessionPlace = () => { folder: string | null; db: HistoryDb | null };

export class AgentSessionStore {
	#folder: string | null | undefined = undefined;
	#table: SessionTable = new MemorySessionTable();
	#memory = new Map<string, AgentSession>();
	#written = new Map<string, number>();
	#loading: Promise<void> | null = null;

	constructor(private readonly place: SessionPlace) {}

	/** The table of the active project, rebinding when the project's folder changed. */
	get table(): SessionTable {
		const { folder, db } = this.place();
		if (folder !== this.#folder) {
			this.#folder = folder;
			this.reset(folder !== null && db ? new AgentSessionTable(db) : null);
		}
		return this.#table;
	}

	/** Onto the table, or onto page memory without one. */
	reset(table: SessionTable | null): void {
		this.#table = table ?? new MemorySessionTable();
		this.#memory.clear();
		this.#written.clear();
		this.#loading = null;
	}

	async #load(now: number): Promise<void> {
		const table = this.table;
		if (!this.#loading) {
			this.#loading = (async () => {
				for (const s of await table.list(null, false, LOADED_OPEN)) {
					if (!this.#memory.has(s.id)) this.#memory.set(s.id, s);
				}
			})();
			this.#loading.catch(() => (this.#loading = null));
		}
		await this.#loading;
		await this.expireIdle(now);
	}

	async expireIdle(now: number): Promise<void> {
		for (const s of [...this.#memory.values()]) {
			if (s.endedAt !== null || now - s.lastActiveAt < IDLE_MS) continue;
			this.#memory.delete(s.id);
			const ended: AgentSession = { ...s, endedAt: s.lastActiveAt + IDLE_MS, endReason: 'idle' };
			await this.#table.update(ended).catch(() => {});
		}
	}

	async open(now: number): Promise<AgentSession[]> {
		await this.#load(now);
		return [...this.#memory.values()];
	}

	async start(fields: SessionStart, now: number): Promise<AgentSession> {
		await this.#load(now);
		const session: AgentSession = {
			id: newSessionId(),
			client: fields.client,
			clientVersion: fields.clientVersion,
			title: fields.title,
			goal: fields.goal,
			defaults: fields.defaults,
			startedAt: now,
			lastActiveAt: now,
			endedAt: null,
			endReason: null,
			summary: null
		};
		this.#memory.set(session.id, session);
		this.#written.set(session.id, now);
		try {
			await this.#table.insert(session);
		} catch (error) {
			// A session the table never had would vanish at the next launch: take it back.
			this.#memory.delete(session.id);
			throw error;
		}
		return session;
	}

	async resolve(client: string, args: Record<string, unknown>, needsSession: boolean, now: number): Promise<Resolution> {
		const openSessions = await this.open(now);
		const raw = args.sessionId;
		const id = typeof raw === 'string' ? raw.trim() : '';
		if (id !== '') {
			const found = this.#memory.get(id) ?? (await this.#table.get(id));
			if (!found) return { session: null, error: `unknown session ${id} — ${START_HINT}` };
			if (found.client !== client) return { session: null, error: `session ${id} belongs to another agent (${found.client})` };
			if (isOpen(found, now)) return { session: found, error: null };
			const ended = found.endReason === 'ended' || found.endedAt !== null;
			return {
				session: null,
				error: ended
					? `session ${id} has ended — start a new one with start_session`
					: `session ${id} expired after 30 minutes idle — start a new one with start_session`
			};
		}
		const mine = openSessions.filter((s) => s.client === client);
		if (mine.length === 1) return { session: mine[0]!, error: null };
		if (!needsSession) return { session: null, error: null };
		if (mine.length === 0) return { session: null, error: `no session is open — ${START_HINT}` };
		const list = mine.map((s) => `${s.id} "${s.title}"`).join(', ');
		return { session: null, error: `${mine.length} sessions are open (${list}) — pass sessionId` };
	}

	touch(id: string, now: number): void {
		const s = this.#memory.get(id);
		if (!s) return;
		s.lastActiveAt = now;
		if (now - (this.#written.get(id) ?? 0) < TOUCH_WRITE_MS) return;
		this.#written.set(id, now);
		void this.#table.update({ ...s }).catch(() => {});
	}

	async end(session: AgentSession, summary: string | null, now: number): Promise<AgentSession> {
		const ended: AgentSession = { ...session, lastActiveAt: now, endedAt: now, endReason: 'ended', summary };
		const previous = this.#memory.get(session.id);
		this.#memory.delete(session.id);
		try {
			await this.#table.update(ended);
		} catch (error) {
			if (previous) this.#memory.set(session.id, previous);
			throw error;
		}
		return ended;
	}

	async list(client: string | null, includeEnded: boolean, limit: number, now: number): Promise<AgentSession[]> {
		await this.#load(now);
		return this.#table.list(client, includeEnded, limit);
	}

	async get(id: string, now: number): Promise<AgentSession | null> {
		await this.#load(now);
		return this.#memory.get(id) ?? (await this.#table.get(id));
	}

	/** The session's history runs, oldest first; none without a database. */
	async runs(id: string): Promise<SessionRun[]> {
		const rows = await this.#table.calls(id);
		return rows.map((row) => runView(row as unknown as SessionCallRow));
	}

	async counts(id: string): Promise<{ calls: number; errors: number }> {
		return this.#table.counts(id);
	}
}

const iso = (ms: number) => new Date(ms).toISOString();

/** A session as the tools return it. */
export function sessionView(s: AgentSession, now: number): Record<string, unknown> {
	const view: Record<string, unknown> = { sessionId: s.id, title: s.title };
	if (s.goal) view.goal = s.goal;
	view.status = isOpen(s, now) ? 'open' : (s.endReason ?? 'idle');
	view.startedAt = iso(s.startedAt);
	if (s.endedAt !== null) view.endedAt = iso(s.endedAt);
	const defaults = pickDefaults(s.defaults);
	if (Object.keys(defaults).length > 0) view.defaults = defaults;
	if (s.summary) view.summary = s.summary;
	return view;
}

const DEFAULT_KEYS = ['environment', 'authProvider', 'sender', 'org'] as const;

function pickDefaults(defaults: Record<string, unknown>): Record<string, unknown> {
	const out: Record<string, unknown> = {};
	for (const key of DEFAULT_KEYS) if (defaults[key] !== undefined && defaults[key] !== null) out[key] = defaults[key];
	return out;
}

interface SessionCallRow {
	event_id: number;
	ts: number;
	tool: string | null;
	run_id: number;
	detail_json: string | null;
	method: string;
	url: string;
	status: number | null;
	duration_ms: number;
	tests_json: string | null;
	error: string | null;
}

export interface SessionRun {
	runId: number;
	at: string;
	tool?: string;
	method: string;
	path: string;
	status: number | null;
	durationMs: number;
	error?: string;
	as?: Record<string, unknown>;
	tests?: string;
	/** Kept for the totals; not part of what the tools return. */
	testCounts?: { passed: number; total: number };
	atMs: number;
}

/** The part of a URL an agent recognises: no scheme and host. */
export function urlPath(url: string): string {
	const withHost = /^https?:\/\/[^/?#]+/i.exec(url);
	if (withHost) return url.slice(withHost[0].length) || '/';
	try {
		const parsed = new URL(url);
		return decodeURIComponent(parsed.pathname) + parsed.search;
	} catch {
		const rest = url.replace(/^\{\{[^}]*\}\}/, '').replace(/^[a-z][a-z0-9+.-]*:\/\/[^/?#]*/i, '');
		return rest || url;
	}
}

function runView(row: SessionCallRow): SessionRun {
	const detail = parseJson(row.detail_json) as Record<string, unknown> | undefined;
	const sentPath = typeof detail?.sentPath === 'string' && detail.sentPath !== '' ? detail.sentPath : null;
	let who: Record<string, unknown> | null = null;
	const as = detail?.as;
	if (as !== null && typeof as === 'object') {
		who = {};
		for (const key of ['sender', 'org', 'tokenOrg']) {
			const value = (as as Record<string, unknown>)[key];
			if (value !== undefined && value !== null) who[key] = value;
		}
	}
	const tests = parseJson(row.tests_json);
	const testCounts =
		Array.isArray(tests) && tests.length > 0
			? { passed: tests.filter((t) => (t as { passed?: unknown } | null)?.passed === true).length, total: tests.length }
			: null;
	return {
		runId: row.run_id,
		at: iso(row.ts),
		...(row.tool && row.tool !== 'send_request' ? { tool: row.tool } : {}),
		method: row.method,
		path: sentPath ?? urlPath(row.url),
		status: row.status ?? null,
		durationMs: row.duration_ms,
		...(row.error ? { error: row.error } : {}),
		...(who ? { as: who } : {}),
		...(testCounts ? { tests: `${testCounts.passed}/${testCounts.total}`, testCounts } : {}),
		atMs: row.ts
	};
}

/** The run as a tool returns it. */
export function publicRun(run: SessionRun): Record<string, unknown> {
	const shown: Record<string, unknown> = { ...run };
	delete shown.testCounts;
	delete shown.atMs;
	return shown;
}

export function sessionTotals(runs: SessionRun[], counts: { calls: number; errors: number }) {
	const statuses: Record<string, number> = {};
	let failures = 0;
	const summed = { passed: 0, total: 0 };
	let anyTests = false;
	const endpoints = new Set<string>();
	for (const run of runs) {
		if (run.status === null || run.status >= 400) failures += 1;
		const key = run.status === null ? 'no response' : String(run.status);
		statuses[key] = (statuses[key] ?? 0) + 1;
		if (run.testCounts) {
			anyTests = true;
			summed.passed += run.testCounts.passed;
			summed.total += run.testCounts.total;
		}
		endpoints.add(`${run.method} ${run.path.split('?')[0]}`);
	}
	const spanMs = runs.length < 2 ? 0 : runs[runs.length - 1]!.atMs - runs[0]!.atMs;
	return { requests: runs.length, failures, statuses, tests: anyTests ? summed : null, endpoints: endpoints.size, spanMs, calls: counts.calls, callErrors: counts.errors };
}
