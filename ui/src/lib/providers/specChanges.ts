// What changed in a provider's API since the user last acknowledged it: each successful refresh
// is a poll whose endpoints and normalised schema are compared with the acknowledged baseline
// (the pending changes) and with the poll before it (the change log and the breaking notices).
import type { LoggedChange, ReviewState, SpecChange } from '$lib/history/specs';
import { endpointKey, endpointSignature, endpointTitle, methodLabel, type ResolvedEndpoint } from './endpoints';

/** What a baseline remembers of one endpoint: enough to name it and to say what changed. */
export interface EndpointState {
	method: string;
	path: string;
	title: string;
	signature: string;
	/** "area subject" → value, one per documented part the signature covers. */
	facets: Record<string, string>;
}

export type EndpointSnapshot = Record<string, EndpointState>;

export interface ChangeDetail {
	area: string;
	subject: string;
	op: 'added' | 'removed' | 'changed';
	from: string | null;
	to: string | null;
}

export interface PendingChange {
	id: string;
	kind: 'added' | 'removed' | 'modified';
	endpoint: ResolvedEndpoint | null;
	before: { method: string; path: string; title: string } | null;
	details: ChangeDetail[];
}

export interface ClassifiedChange {
	operation: string;
	rule: string;
	breaking: boolean;
	target: string;
	field?: string;
	detail: string;
}

export interface SchemaDiffView {
	changes: ClassifiedChange[];
	/** One line per operation a cut projection kept from being compared in full; absent when none was. */
	cut?: string[];
}

/** A normalised schema as the schema commands answer it. */
export type Schema = { operations: unknown[] } & Record<string, unknown>;

/** The per-project records the watcher keeps, and the native diff. */
export interface SpecWatchPort {
	loadAck(providerId: string): Promise<unknown>;
	saveAck(providerId: string, signatures: unknown): Promise<void>;
	loadAckSchema(providerId: string): Promise<unknown>;
	saveAckSchema(providerId: string, schema: unknown): Promise<void>;
	loadReview(providerId: string): Promise<ReviewState | null>;
	saveReview(providerId: string, review: ReviewState): Promise<void>;
	appendLog(providerId: string, detectedAt: number, changes: SpecChange[]): Promise<void>;
	latestChanges(providerId: string, limit: number): Promise<LoggedChange[]>;
	diffSchemas(before: unknown, after: unknown): Promise<unknown>;
}

/** What a poll or an acknowledgement leaves on the provider. */
export interface WatchState {
	changes: PendingChange[];
	schemaDiff: SchemaDiffView | null;
	changeLog: ChangeLogEntry[];
	reviewedAt: number | null;
	pollId: string | null;
	/** Breaking changes this poll brought that the poll before did not have. */
	newBreaking: ClassifiedChange[];
}

export type ChangeLogEntry = SpecChange & { detectedAt: number };

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
export const isSchema = (v: unknown): v is Schema => isObject(v) && Array.isArray(v.operations);

/** The documented parts of an endpoint, keyed so that two versions compare part by part. */
function facetsOf(e: ResolvedEndpoint): Record<string, string> {
	const facets: Record<string, string> = { 'method method': methodLabel(e) };
	if (e.summary) facets['summary summary'] = e.summary;
	if (e.description) facets['description description'] = e.description;
	for (const p of e.parameters ?? []) facets[`parameter ${p.location} ${p.name}`] = `${p.required ? 'required ' : ''}${p.schemaType}`;
	for (const r of e.responses ?? []) facets[`response ${r.status}`] = r.contentType ?? '';
	if (e.bodyDoc) {
		const fields = e.bodyDoc.fields.map((f) => f.name).sort().join(', ');
		facets[`body ${e.bodyDoc.contentType}`] = `${e.bodyDoc.required ? 'required ' : ''}${fields}`;
	}
	return facets;
}

export function endpointSnapshot(endpoints: ResolvedEndpoint[]): EndpointSnapshot {
	const snapshot: EndpointSnapshot = {};
	for (const e of endpoints) {
		snapshot[endpointKey(e)] = {
			method: methodLabel(e),
			path: e.path || e.request.url,
			title: endpointTitle(e),
			signature: endpointSignature(e),
			facets: facetsOf(e)
		};
	}
	return snapshot;
}

/** A stored snapshot, or null when what was stored is not one. */
function asSnapshot(v: unknown): EndpointSnapshot | null {
	if (!isObject(v)) return null;
	for (const state of Object.values(v)) {
		if (!isObject(state) || typeof state.signature !== 'string' || !isObject(state.facets)) return null;
	}
	return v as unknown as EndpointSnapshot;
}

function facetDetails(before: Record<string, string>, after: Record<string, string>): ChangeDetail[] {
	const split = (key: string) => {
		const at = key.indexOf(' ');
		return { area: key.slice(0, at), subject: key.slice(at + 1) };
	};
	const details: ChangeDetail[] = [];
	for (const [key, to] of Object.entries(after)) {
		const from = before[key];
		if (from === undefined) details.push({ ...split(key), op: 'added', from: null, to });
		else if (from !== to) details.push({ ...split(key), op: 'changed', from, to });
	}
	for (const [key, from] of Object.entries(before)) {
		if (!(key in after)) details.push({ ...split(key), op: 'removed', from, to: null });
	}
	return details;
}

/** The endpoints added, removed or modified from one snapshot to the next, in the newer one's order. */
export function endpointChanges(before: EndpointSnapshot, after: EndpointSnapshot, endpoints: ResolvedEndpoint[]): PendingChange[] {
	const current = new Map(endpoints.map((e) => [endpointKey(e), e]));
	const named = (s: EndpointState) => ({ method: s.method, path: s.path, title: s.title });
	const changes: PendingChange[] = [];
	for (const [id, now] of Object.entries(after)) {
		const was = before[id];
		const endpoint = current.get(id) ?? null;
		if (!was) changes.push({ id, kind: 'added', endpoint, before: null, details: [] });
		else if (was.signature !== now.signature) changes.push({ id, kind: 'modified', endpoint, before: named(was), details: facetDetails(was.facets, now.facets) });
	}
	for (const [id, was] of Object.entries(before)) {
		if (!(id in after)) changes.push({ id, kind: 'removed', endpoint: null, before: named(was), details: [] });
	}
	return changes;
}

function changeSummary(c: PendingChange): string {
	if (c.kind !== 'modified') return c.kind;
	return c.details.map((d) => `${d.area} ${d.subject} ${d.op}`).join('; ') || 'modified';
}

/** Log records of endpoint changes between two polls. */
function endpointRecords(changes: PendingChange[], before: EndpointSnapshot, after: EndpointSnapshot): SpecChange[] {
	return changes.map((c) => {
		const now = after[c.id];
		const was = before[c.id];
		const named = now ?? was!;
		return {
			endpointId: c.id,
			kind: c.kind,
			method: named.method,
			path: named.path,
			title: named.title,
			summary: changeSummary(c),
			details: c.details,
			fromSignature: was?.signature ?? null,
			toSignature: now?.signature ?? null
		};
	});
}

const breakingRecords = (changes: ClassifiedChange[]): SpecChange[] =>
	changes.map((c) => ({ endpointId: c.operation, kind: 'breaking', summary: c.detail, details: c.field ? [{ field: c.field, target: c.target }] : [], rule: c.rule }));

function asDiff(v: unknown): SchemaDiffView | null {
	if (!isObject(v) || !Array.isArray(v.changes)) return null;
	const changes = v.changes.filter(isObject).map((c) => ({
		operation: String(c.operation ?? ''),
		rule: String(c.rule ?? ''),
		breaking: c.breaking === true,
		target: String(c.target ?? ''),
		...(typeof c.field === 'string' ? { field: c.field } : {}),
		detail: String(c.detail ?? '')
	}));
	const cut = Array.isArray(v.warnings) ? v.warnings.filter((w): w is string => typeof w === 'string') : [];
	return cut.length > 0 ? { changes, cut } : { changes };
}

/** The line the view and the agent tools show for a diff that a cut projection limited. */
export function cutNotice(cut: readonly string[]): string | null {
	if (cut.length === 0) return null;
	const operations = cut.length === 1 ? '1 operation was' : `${cut.length} operations were`;
	return `Cut projection: ${operations} compared only down to where the schema was cut; fields added or removed below that are not shown.`;
}

const sameOperations = (a: Schema, b: Schema) => a === b || JSON.stringify(a.operations) === JSON.stringify(b.operations);
const LOG_KEPT = 200;
const POLLS_KEPT = 5;

interface Poll {
	id: string;
	at: number;
	snapshot: EndpointSnapshot;
	schema: Schema | null;
}

interface Tracked {
	ack: EndpointSnapshot | null;
	ackSchema: Schema | null;
	reviewedAt: number | null;
	last: { snapshot: EndpointSnapshot; schema: Schema | null } | null;
	polls: Poll[];
	log: ChangeLogEntry[];
}

export class SpecWatcher {
	readonly #port: SpecWatchPort;
	readonly #now: () => number;
	#tracked = new Map<string, Tracked>();
	/** One poll or acknowledgement of a provider at a time, so two refreshes never report one change twice. */
	#queues = new Map<string, Promise<unknown>>();
	#polls = 0;

	constructor(port: SpecWatchPort, now: () => number = () => Date.now()) {
		this.#port = port;
		this.#now = now;
	}

	clear(): void {
		this.#tracked.clear();
		this.#queues.clear();
	}

	forget(providerId: string): void {
		this.#tracked.delete(providerId);
		this.#queues.delete(providerId);
	}

	#serial<T>(providerId: string, work: () => Promise<T>): Promise<T> {
		const run = (this.#queues.get(providerId) ?? Promise.resolve()).then(work, work);
		this.#queues.set(providerId, run.catch(() => {}));
		return run;
	}

	async #load(providerId: string): Promise<Tracked> {
		const known = this.#tracked.get(providerId);
		if (known) return known;
		const [ack, ackSchema, review, log] = await Promise.all([
			this.#port.loadAck(providerId).catch(() => undefined),
			this.#port.loadAckSchema(providerId).catch(() => undefined),
			this.#port.loadReview(providerId).catch(() => null),
			this.#port.latestChanges(providerId, LOG_KEPT).catch(() => [])
		]);
		const lastPoll = asSnapshot(review?.lastPoll);
		const tracked: Tracked = {
			ack: asSnapshot(ack),
			ackSchema: isSchema(ackSchema) ? ackSchema : null,
			reviewedAt: review?.lastReviewedAt ?? null,
			last: lastPoll ? { snapshot: lastPoll, schema: isSchema(review?.lastPollSchema) ? review.lastPollSchema : null } : null,
			polls: [],
			log
		};
		this.#tracked.set(providerId, tracked);
		return tracked;
	}

	async #diff(before: Schema | null, after: Schema | null): Promise<SchemaDiffView | null> {
		if (!before || !after) return null;
		if (sameOperations(before, after)) return { changes: [] };
		try {
			return asDiff(await this.#port.diffSchemas(before, after));
		} catch {
			return null;
		}
	}

	#state(t: Tracked, changes: PendingChange[], schemaDiff: SchemaDiffView | null, newBreaking: ClassifiedChange[]): WatchState {
		return { changes, schemaDiff, changeLog: [...t.log], reviewedAt: t.reviewedAt, pollId: t.polls.at(-1)?.id ?? null, newBreaking };
	}

	/** A successful refresh: its endpoints and its schema (null when the source gives none). */
	observe(providerId: string, endpoints: ResolvedEndpoint[], schema: Schema | null): Promise<WatchState> {
		return this.#serial(providerId, () => this.#observe(providerId, endpoints, schema));
	}

	async #observe(providerId: string, endpoints: ResolvedEndpoint[], fresh: Schema | null): Promise<WatchState> {
		const t = await this.#load(providerId);
		// An unchanged schema keeps the object already held, so the polls share one copy and later comparisons are free.
		const held = t.last?.schema ?? t.ackSchema;
		const schema = fresh && held && sameOperations(held, fresh) ? held : fresh;
		const at = this.#now();
		const snapshot = endpointSnapshot(endpoints);
		// A source seen for the first time becomes the baseline instead of a list of changes.
		const seeded = t.ack === null;
		if (t.ack === null) {
			t.ack = snapshot;
			await this.#port.saveAck(providerId, snapshot).catch(() => {});
		}
		const schemaSeeded = t.ackSchema === null && schema !== null;
		if (schemaSeeded) {
			t.ackSchema = schema;
			await this.#port.saveAckSchema(providerId, schema).catch(() => {});
		}
		const poll: Poll = { id: `${at.toString(36)}-${++this.#polls}`, at, snapshot, schema };
		t.polls = [...t.polls, poll].slice(-POLLS_KEPT);

		const changes = endpointChanges(t.ack, snapshot, endpoints);
		const schemaDiff = schemaSeeded ? null : await this.#diff(t.ackSchema, schema);

		let newBreaking: ClassifiedChange[] = [];
		const previous = seeded ? null : (t.last ?? { snapshot: t.ack, schema: t.ackSchema });
		if (previous) {
			const records = endpointRecords(endpointChanges(previous.snapshot, snapshot, endpoints), previous.snapshot, snapshot);
			const before = previous.schema ?? t.ackSchema;
			if (before && schema && !sameOperations(before, schema)) {
				const between = await this.#diff(before, schema);
				newBreaking = between?.changes.filter((c) => c.breaking) ?? [];
				records.push(...breakingRecords(newBreaking));
			}
			if (records.length > 0) {
				await this.#port.appendLog(providerId, at, records).catch(() => {});
				t.log = [...records.map((r) => ({ ...r, detectedAt: at })).reverse(), ...t.log].slice(0, LOG_KEPT);
			}
		}
		t.last = { snapshot, schema };
		await this.#port
			.saveReview(providerId, { lastReviewedAt: t.reviewedAt, lastPoll: snapshot, lastPollSchema: schema, lastPollAt: at })
			.catch(() => {});
		return this.#state(t, changes, schemaDiff, newBreaking);
	}

	/**
	 * Makes one of the kept polls (the latest when the id is unknown) the acknowledged baseline; a
	 * poll that landed after it stays pending. Null for a provider without polls.
	 */
	acknowledge(providerId: string, pollId: string | null, endpoints: ResolvedEndpoint[]): Promise<WatchState | null> {
		return this.#serial(providerId, async () => {
			const t = this.#tracked.get(providerId);
			const latest = t?.polls.at(-1);
			if (!t || !latest) return null;
			const poll = t.polls.find((p) => p.id === pollId) ?? latest;
			t.ack = poll.snapshot;
			if (poll.schema) t.ackSchema = poll.schema;
			t.reviewedAt = Math.max(t.reviewedAt ?? 0, poll.at);
			await this.#port.saveAck(providerId, poll.snapshot).catch(() => {});
			if (poll.schema) await this.#port.saveAckSchema(providerId, poll.schema).catch(() => {});
			await this.#port
				.saveReview(providerId, { lastReviewedAt: t.reviewedAt, lastPoll: latest.snapshot, lastPollSchema: latest.schema, lastPollAt: latest.at })
				.catch(() => {});
			const schemaDiff = poll === latest ? null : await this.#diff(t.ackSchema, latest.schema);
			return this.#state(t, endpointChanges(t.ack, latest.snapshot, endpoints), schemaDiff, []);
		});
	}
}

/** The notice of a poll that brought breaking changes. */
export function breakingNotice(name: string, changes: ClassifiedChange[]): { title: string; body: string } {
	const more = changes.length > 1 ? ` (and ${changes.length - 1} more)` : '';
	return { title: `${name}: breaking API change`, body: `${changes[0]?.detail ?? ''}${more}` };
}

// ---------------------------------------------------------------- the Spec Changes view

export interface SpecChangeRow {
	key: string;
	breaking: boolean;
	/** "Breaking", "Change", "Added", "Removed" or "Modified". */
	label: string;
	subject: string;
	text: string;
	rule: string | null;
}

export interface SpecChangeGroup {
	providerId: string;
	name: string;
	pollId: string | null;
	breaking: number;
	rows: SpecChangeRow[];
	/** The cut projection's notice, and the lines it stands for. */
	cut: { notice: string; lines: string[] } | null;
}

interface Watched {
	id: string;
	name: string;
	changes?: PendingChange[];
	schemaDiff?: SchemaDiffView | null;
	pollId?: string | null;
}

const ENDPOINT_LABELS = { added: 'Added', removed: 'Removed', modified: 'Modified' } as const;

function endpointRow(c: PendingChange): SpecChangeRow {
	const e = c.endpoint;
	const method = e ? methodLabel(e) : (c.before?.method ?? '');
	const path = e ? e.path || e.request.url : (c.before?.path ?? c.id);
	const title = e ? endpointTitle(e) : (c.before?.title ?? '');
	const details = c.details.map((d) => `${d.subject} ${d.op}`).join(', ');
	return { key: `endpoint ${c.id}`, breaking: false, label: ENDPOINT_LABELS[c.kind], subject: `${method} ${path}`.trim(), text: details || title, rule: null };
}

/** The providers with pending changes, those with breaking ones first; in each, breaking rows first. */
export function pendingGroups(providers: Watched[]): SpecChangeGroup[] {
	const groups: SpecChangeGroup[] = [];
	for (const p of providers) {
		const classified = (p.schemaDiff?.changes ?? []).map(
			(c, i): SpecChangeRow => ({
				key: `schema ${i} ${c.operation} ${c.rule} ${c.field ?? ''}`,
				breaking: c.breaking,
				label: c.breaking ? 'Breaking' : 'Change',
				subject: c.field ? `${c.operation} · ${c.field}` : c.operation,
				text: c.detail,
				rule: c.rule
			})
		);
		const rows = [...classified.filter((r) => r.breaking), ...classified.filter((r) => !r.breaking), ...(p.changes ?? []).map(endpointRow)];
		if (rows.length === 0) continue;
		const lines = p.schemaDiff?.cut ?? [];
		const notice = cutNotice(lines);
		groups.push({
			providerId: p.id,
			name: p.name,
			pollId: p.pollId ?? null,
			breaking: classified.filter((r) => r.breaking).length,
			rows,
			cut: notice ? { notice, lines } : null
		});
	}
	return groups.sort((a, b) => Number(b.breaking > 0) - Number(a.breaking > 0));
}
