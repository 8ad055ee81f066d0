// The agent call log: every call, approval and server event, in memory and in the project's table.
import { historyDb, type HistoryDb } from '$lib/history/db';
import { agentEvents, clearAgentEvents, recordAgentEvent, setAgentEventPreview, type AgentEvent as StoredEvent } from '$lib/history/agent';
import { HIDDEN, readCredentials, type CredentialReading } from '$lib/secrets/credentials';
import { plainEntries } from '$lib/json/ownKeys';

export type EventKind = 'tool' | 'resource' | 'approval' | 'server';

export interface AgentEvent {
	id: string;
	at: number;
	kind: EventKind;
	client: string;
	name: string;
	summary: string;
	ok: boolean;
	durationMs?: number;
	argsPreview?: string;
	resultPreview?: string;
	error?: string;
	session: string | null;
	clientVersion: string | null;
	agentSession: string | null;
	runId: number | null;
	bytesOut?: number;
	providerId: string | null;
	endpointId: string | null;
	detail?: Record<string, unknown>;
	decision?: string;
	note?: string;
	tool?: string;
	dbId?: number;
}

export type EventFields = Omit<AgentEvent, 'id' | 'at' | 'dbId'>;

export interface CallInfo {
	ok: boolean;
	durationMs?: number;
	args?: unknown;
	result?: unknown;
	error?: string | null;
	session?: string | null;
	clientVersion?: string | null;
	agentSession?: string | null;
	runId?: number | null;
	bytesOut?: number;
	providerId?: string | null;
	endpointId?: string | null;
	detail?: Record<string, unknown> | null;
}

export interface RecordContext {
	tool?: string | null;
	session?: string | null;
	clientVersion?: string | null;
	agentSession?: string | null;
	detail?: Record<string, unknown> | null;
}

const KEEP_IN_MEMORY = 500;
const PREVIEW_CHARS = 200;
const MASK = HIDDEN;
// Members a preview never shows: they hold a request's or a reply's content, too long for a line.
const CONTENT_KEYS = new Set(['body', 'body_snippet', 'content', 'headers']);

/** What a preview asks the native rule: whether a member name stands for a credential, whether a string holds one. */
interface Rule {
	name(name: string): boolean;
	text(text: string): boolean;
}

function maskValue(value: unknown, depth: number, rule: Rule): unknown {
	if (depth >= 9) return '…';
	if (typeof value === 'string') return rule.text(value) ? MASK : value;
	if (Array.isArray(value)) return value.slice(0, 20).map((item) => maskValue(item, depth + 1, rule));
	if (value !== null && typeof value === 'object') {
		const out: Record<string, unknown> = {};
		for (const [name, child] of plainEntries(value as Record<string, unknown>)) {
			out[name] = rule.name(name) || CONTENT_KEYS.has(name.toLowerCase()) ? MASK : maskValue(child, depth + 1, rule);
		}
		return out;
	}
	return value;
}

/** The strings and member names a preview of the values would show: all the native rule is asked about. */
export function previewQuestions(...values: unknown[]): { texts: Set<string>; names: Set<string> } {
	const texts = new Set<string>();
	const names = new Set<string>();
	const collect: Rule = { name: (name) => (names.add(name), false), text: (text) => (texts.add(text), false) };
	for (const value of values) if (value != null) maskValue(value, 0, collect);
	return { texts, names };
}

/** One line of at most 200 characters, with credentials and secret-looking strings masked as the native rule read them. */
export function previewText(value: unknown, reading: CredentialReading): string | undefined {
	if (value == null) return undefined;
	try {
		const masked = maskValue(value, 0, { name: (name) => reading.names.has(name), text: (text) => reading.holds(text) });
		const raw = typeof masked === 'string' ? masked : JSON.stringify(masked);
		if (raw === undefined || raw === '' || raw === '{}' || raw === '[]') return undefined;
		const line = raw.replace(/\s+/g, ' ');
		return line.length > PREVIEW_CHARS ? `${line.slice(0, PREVIEW_CHARS - 1)}…` : line;
	} catch {
		return undefined;
	}
}

const orNull = <T>(value: T | null | undefined): T | null => value ?? null;

/** An entry waiting for its previews, with its row to be and the project it belongs to. */
interface Unpreviewed {
	entry: AgentEvent;
	args: unknown;
	result: unknown;
	stored: Promise<number | null>;
	epoch: number;
}

/**
 * How long the views may lag behind the log: calls within it show in one redraw. A redraw of the
 * window costs an agent's call in flight more than the call's own work, so a stream of calls
 * redraws four times a second, not twenty.
 */
const SHOW_EVERY_MS = 250;

/**
 * The log keeps its entries and counters as plain values, read at once by whoever asks; the
 * views hear of changes at most once per SHOW_EVERY_MS, so a run of agent calls costs one redraw
 * of the live log and the status bar instead of two per call.
 */
export class AgentCallLog {
	#events: AgentEvent[] = [];
	#shownEvents: AgentEvent[] | null = null;
	#lastClient: string | null = null;
	#callCount = 0;
	#persistedSeq = 0;
	#version = $state(0);
	#showSoon: ReturnType<typeof setTimeout> | null = null;
	#unpreviewed: Unpreviewed[] = [];
	#previewSoon: ReturnType<typeof setTimeout> | null = null;

	constructor(private readonly db: HistoryDb = historyDb) {}

	#changed(): void {
		this.#showSoon ??= setTimeout(() => {
			this.#showSoon = null;
			this.#version += 1;
		}, SHOW_EVERY_MS);
	}

	/** The newest entries, oldest first; a new list after every change. */
	get events(): AgentEvent[] {
		void this.#version;
		return (this.#shownEvents ??= this.#events.slice());
	}
	set events(events: AgentEvent[]) {
		this.#events = [...events];
		this.#shownEvents = null;
		this.#changed();
	}
	get lastClient(): string | null {
		void this.#version;
		return this.#lastClient;
	}
	get callCount(): number {
		void this.#version;
		return this.#callCount;
	}
	/** Goes up by one for every entry written to the table. */
	get persistedSeq(): number {
		void this.#version;
		return this.#persistedSeq;
	}

	record(fields: EventFields, preview?: { args: unknown; result: unknown }): AgentEvent {
		const entry: AgentEvent = { ...fields, id: crypto.randomUUID(), at: Date.now() };
		this.#events.push(entry);
		if (this.#events.length > KEEP_IN_MEMORY) this.#events.splice(0, this.#events.length - KEEP_IN_MEMORY);
		this.#shownEvents = null;
		if (entry.kind === 'tool' || entry.kind === 'resource') {
			this.#callCount += 1;
			this.#lastClient = entry.client;
		}
		this.#changed();
		// The row and its preview belong to the project open now, whatever is open when they are written.
		const epoch = this.db.epoch;
		const stored = this.#store(entry, epoch);
		if (preview) this.#preview({ entry, args: preview.args, result: preview.result, stored, epoch });
		return entry;
	}

	/**
	 * The entry's previews once the native rule has read what they would show; its row is written
	 * at once without them and given its arguments preview then. The calls of one window share one
	 * question, so a run of calls adds no crossing each.
	 */
	#preview(unpreviewed: Unpreviewed): void {
		this.#unpreviewed.push(unpreviewed);
		this.#previewSoon ??= setTimeout(() => void this.#previewAll(), SHOW_EVERY_MS);
	}

	async #previewAll(): Promise<void> {
		this.#previewSoon = null;
		const batch = this.#unpreviewed.splice(0);
		const { texts, names } = previewQuestions(...batch.flatMap((b) => [b.args, b.result]));
		let reading: CredentialReading | null = null;
		try {
			reading = await readCredentials(texts, names);
		} catch {
			// no preview rather than one the rule has not read
		}
		if (reading === null) return;
		for (const { entry, args, result, stored, epoch } of batch) {
			const previews: Partial<AgentEvent> = {};
			const argsPreview = previewText(args, reading);
			if (argsPreview !== undefined) previews.argsPreview = argsPreview;
			const resultPreview = previewText(result, reading);
			if (resultPreview !== undefined) previews.resultPreview = resultPreview;
			const kept = this.#events.find((e) => e.id === entry.id);
			if (kept) this.#replace(entry.id, { ...kept, ...previews });
			if (argsPreview !== undefined)
				void stored.then((id) => (id === null ? null : setAgentEventPreview(this.db, id, argsPreview, epoch))).catch(() => {});
		}
		this.#changed();
	}

	#replace(id: string, entry: AgentEvent): void {
		const index = this.#events.findIndex((e) => e.id === id);
		if (index < 0) return;
		this.#events[index] = entry;
		this.#shownEvents = null;
	}

	/** Writes the entry's row; answers its id, or null when it was not written. */
	async #store(entry: AgentEvent, epoch: number): Promise<number | null> {
		try {
			// The result preview stays in memory: the table has no column for it.
			const { at, tool, resultPreview: _preview, id: _id, dbId: _dbId, ...same } = entry;
			const row: StoredEvent = { ...same, ts: at, askedTool: tool ?? null };
			const id = await recordAgentEvent(this.db, row, epoch);
			if (id === null) return null;
			const kept = this.#events.find((e) => e.id === entry.id);
			// A changed entry is a new object, so the views that show it draw it again.
			if (kept) this.#replace(entry.id, { ...kept, dbId: id });
			this.#persistedSeq += 1;
			this.#changed();
			return id;
		} catch {
			// the entry stays in memory
			return null;
		}
	}

	call(kind: 'tool' | 'resource', client: string, name: string, summary: string, info: CallInfo): AgentEvent {
		let args = info.args;
		if (name === 'set_variable' && args !== null && typeof args === 'object' && !Array.isArray(args) && 'value' in args) {
			args = { ...(args as Record<string, unknown>), value: MASK };
		}
		const fields: EventFields = {
			kind,
			client,
			name,
			summary,
			ok: info.ok,
			session: orNull(info.session),
			clientVersion: orNull(info.clientVersion),
			agentSession: orNull(info.agentSession),
			runId: orNull(info.runId),
			providerId: orNull(info.providerId),
			endpointId: orNull(info.endpointId)
		};
		if (info.durationMs !== undefined) fields.durationMs = info.durationMs;
		if (info.error) fields.error = info.error;
		if (info.bytesOut !== undefined) fields.bytesOut = info.bytesOut;
		if (info.detail) fields.detail = info.detail;
		return this.record(fields, { args, result: info.ok ? info.result : undefined });
	}

	approval(client: string, summary: string, decision: string, note: string | null | undefined, context: RecordContext): AgentEvent {
		const fields: EventFields = {
			kind: 'approval',
			client,
			name: 'approval',
			summary,
			decision,
			ok: decision !== 'denied' && decision !== 'expired',
			session: orNull(context.session),
			clientVersion: orNull(context.clientVersion),
			agentSession: orNull(context.agentSession),
			runId: null,
			providerId: null,
			endpointId: null
		};
		if (note) fields.note = note;
		if (context.tool) fields.tool = context.tool;
		if (context.detail) fields.detail = context.detail;
		return this.record(fields);
	}

	server(name: string, summary: string, ok = true, error?: string | null): AgentEvent {
		const fields: EventFields = {
			kind: 'server',
			client: 'morvane',
			name,
			summary,
			ok,
			session: null,
			clientVersion: null,
			agentSession: null,
			runId: null,
			providerId: null,
			endpointId: null
		};
		if (error) fields.error = error;
		return this.record(fields);
	}

	resetCounters(): void {
		this.#callCount = 0;
		this.#lastClient = null;
		this.#changed();
	}

	clear(): void {
		this.events = [];
		this.resetCounters();
	}

	/** Stored rows for the views, oldest first; none without a database. */
	query(filter: { fromMs?: number; toMs?: number; client?: string; session?: string; limit?: number } = {}) {
		return agentEvents(this.db, { from: filter.fromMs, to: filter.toMs, client: filter.client, session: filter.session, limit: filter.limit });
	}

	clearTable(): Promise<void> {
		return clearAgentEvents(this.db);
	}
}

export const agentCallLog = new AgentCallLog();
