// Bodies of earlier successful sends of a request, best first: what the body editor's Autofill
// and its AI fill reuse.
import { bodyQuestions, readCredentials, scrubbedValue, type CredentialReading } from '$lib/secrets/credentials';
import type { HistoryDb } from './db';
import { openFindings } from './agent';
import { successfulRunsOfMethod, successfulRunsWithRequests } from './runs';

export interface AcceptedBody {
	body: { contentType: string; content: string };
	at: number;
	status: number;
	source: string;
	client?: string;
	tests?: { passed: number; total: number };
}

export interface SuccessRow {
	id: number;
	ts: number;
	status: number;
	source: string | null;
	source_detail: string | null;
	request_json: string | null;
	tests_json: string | null;
	url?: string;
}

/** What the samples are for: a request's method and URL, and the endpoint it resolves to, if any. */
export interface BodyTarget {
	method: string;
	url: string;
	endpoint?: { path: string; protocol?: string };
}

const WEEK_MS = 7 * 24 * 3600 * 1000;
const DRIFT_PENALTY = 0.3;

function parse(text: string | null): unknown {
	if (text === null) return null;
	try {
		return JSON.parse(text);
	} catch {
		return null;
	}
}

// The body with secrets as placeholders, as the native rule read it; null when it is blank or holds a secret it cannot hide.
function scrubbed(content: string, reading: CredentialReading): string | null {
	if (content.trim() === '') return null;
	let json: unknown;
	try {
		json = JSON.parse(content);
	} catch {
		return reading.holds(content) ? null : content;
	}
	const clean = scrubbedValue(json, reading);
	return JSON.stringify(clean) === JSON.stringify(json) ? content : JSON.stringify(clean, null, 2);
}

function testsOf(text: string | null): { passed: number; total: number } | undefined {
	const tests = parse(text);
	if (!Array.isArray(tests) || tests.length === 0) return undefined;
	const passed = tests.filter((t) => (t as { passed?: unknown } | null)?.passed === true).length;
	return { passed, total: tests.length };
}

/** Scores, ranks and cuts the rows' bodies: newer and better-tested first, drift counted against. */
export async function rankAcceptedBodies(rows: SuccessRow[], options: { now: number; drift: boolean; limit?: number }): Promise<AcceptedBody[]> {
	return (await scoredBodies(rows, options)).map((s) => s.sample);
}

async function scoredBodies(rows: SuccessRow[], options: { now: number; drift: boolean; limit?: number }): Promise<{ sample: AcceptedBody; score: number }[]> {
	const limit = options.limit ?? 10;
	const candidates: { row: SuccessRow; contentType: string; content: string }[] = [];
	for (const row of rows) {
		if (row.status < 200 || row.status > 299) continue;
		const request = parse(row.request_json) as { body?: { contentType?: unknown; content?: unknown; kind?: unknown } } | null;
		const body = request?.body;
		if (!body || typeof body.content !== 'string' || (body.kind !== undefined && body.kind !== 'text')) continue;
		const contentType = typeof body.contentType === 'string' && body.contentType !== '' ? body.contentType : 'application/json';
		candidates.push({ row, contentType, content: body.content });
	}
	// One question to the native credential rule for every body.
	const asked = candidates.map((c) => bodyQuestions(c.content));
	const reading = await readCredentials(
		asked.flatMap((a) => a.texts),
		asked.flatMap((a) => a.names)
	);
	const seen = new Set<string>();
	const scored: { sample: AcceptedBody; score: number }[] = [];
	for (const { row, contentType, content: written } of candidates) {
		const content = scrubbed(written, reading);
		if (content === null) continue;
		const key = `${contentType.toLowerCase()}\n${content}`;
		if (seen.has(key)) continue;
		seen.add(key);
		const sample: AcceptedBody = { body: { contentType, content }, at: row.ts, status: row.status, source: row.source ?? 'ui' };
		if (row.source_detail) sample.client = row.source_detail;
		const tests = testsOf(row.tests_json);
		if (tests) sample.tests = tests;
		const age = Math.max(0, options.now - row.ts) / WEEK_MS;
		const score = 0.5 ** age + (tests ? 0.5 * (tests.passed / tests.total) : 0) - (options.drift ? DRIFT_PENALTY : 0);
		scored.push({ sample, score });
	}
	scored.sort((a, b) => b.score - a.score || b.sample.at - a.sample.at);
	return scored.slice(0, limit);
}

const pathOf = (url: string) => url.replace(/^[a-z]+:\/\/[^/]*/i, '').replace(/^\{\{[^}]+\}\}/, '').split(/[?#]/)[0] ?? '';

/** Whether a sent URL's path fits an endpoint's path template ("/users/{id}"). */
export function urlMatchesPath(url: string, path: string): boolean {
	const pattern = path
		.split(/(\{[^}]+\})/)
		.map((part) => (/^\{[^}]+\}$/.test(part) ? '[^/]+' : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
		.join('');
	return new RegExp(`^${pattern}/?$`).test(pathOf(url));
}

export async function acceptedBodies(db: HistoryDb, target: BodyTarget, limit = 10, now = Date.now()): Promise<AcceptedBody[]> {
	return (await historyExamples(db, target, limit, now)).map(({ score: _score, ...sample }) => sample);
}

/** An endpoint's earlier request bodies, best first, each with its score; empty on any read failure. */
export async function historyExamples(
	db: HistoryDb,
	target: BodyTarget,
	limit = 10,
	now = Date.now()
): Promise<(AcceptedBody & { score: number })[]> {
	try {
		const rows = (await successfulRunsWithRequests(db, target.method, target.url, 3 * limit)) as unknown as SuccessRow[];
		if (target.endpoint && target.endpoint.protocol !== 'grpc') {
			const path = target.endpoint.path;
			const more = (await successfulRunsOfMethod(db, target.method)) as unknown as SuccessRow[];
			const known = new Set(rows.map((r) => r.id));
			for (const row of more) if (!known.has(row.id) && row.url !== undefined && urlMatchesPath(row.url, path)) rows.push(row);
		}
		const findings = (await openFindings(db)) as unknown as { method: string; path: string }[];
		const path = target.endpoint?.path ?? pathOf(target.url);
		const drift = findings.some((f) => f.method === target.method && f.path === path);
		return (await scoredBodies(rows, { now, drift, limit })).map((s) => ({ ...s.sample, score: s.score }));
	} catch {
		return [];
	}
}
