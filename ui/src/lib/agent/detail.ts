// What the Agent view's detail pane shows of a run: the request as sent and the full response while
// the run cache still holds them, and the body of a run against an earlier one. The response and
// the rows are kept only as the native redactor answered them; the request is shown only as the
// native redactor answers it, its credential headers masked by the native rule's names.
import type { RunRow } from '$lib/history/runs';
import { hideSentCredentials } from '$lib/ipc/commands';
import { HIDDEN } from '$lib/secrets/credentials';
import type { Request } from '$lib/tabs/request';
import { compareBodies } from './runDiff';
import { maskHeaders, type CachedResponse } from './shaping';

export interface Cached {
	response: CachedResponse;
	request: unknown | null;
}

export interface AsSent {
	method: string;
	url: string;
	query: [string, string][];
	headers: [string, string][];
	body: { contentType: string; text: string } | null;
}

export interface FullResponse {
	status: number;
	headers: [string, string][];
	contentType: string;
	body: string;
}

const strings = (v: unknown): Record<string, string> =>
	v && typeof v === 'object' && !Array.isArray(v)
		? Object.fromEntries(Object.entries(v as Record<string, unknown>).filter(([, x]) => typeof x === 'string') as [string, string][])
		: {};

/** The cache entry only when it is this run's: the same status, and the same method when a request is kept. */
function matching(entry: Cached | null, run: Pick<RunRow, 'status' | 'method'>): Cached | null {
	if (!entry || entry.response.status !== run.status) return null;
	const method = (entry.request as Request | null)?.method;
	if (typeof method === 'string' && method.toUpperCase() !== run.method.toUpperCase()) return null;
	return entry;
}

/** The request the run cache holds for the run, as sent; null when it holds none for this run. */
export function sentRequest(entry: Cached | null, run: Pick<RunRow, 'status' | 'method'>): Request | null {
	const req = matching(entry, run)?.request as Request | null | undefined;
	return req && typeof req.url === 'string' ? req : null;
}

/** `req` as the native redactor answered it; `credentials` name its credential headers, by the native rule. */
export function asSent(req: Request, credentials: ReadonlySet<string>): AsSent {
	const body = req.body && typeof req.body.content === 'string' && req.body.content !== '' ? { contentType: req.body.contentType || 'text/plain', text: req.body.content } : null;
	return {
		method: req.method.toUpperCase(),
		url: req.url,
		query: Object.entries(strings(req.query)),
		headers: Object.entries(maskHeaders(strings(req.headers), credentials, HIDDEN)),
		body
	};
}

/**
 * The request as the detail pane shows it: every credential it sent hidden wherever it stands
 * (URL, query, headers, body), in one question to the native redactor beside the one for the
 * names of its credential headers.
 */
export async function shownAsSent(req: Request, credentialKeys: (headers: unknown) => Promise<ReadonlySet<string>>): Promise<AsSent> {
	const [hidden, credentials] = await Promise.all([
		hideSentCredentials<{ request: Request }>({ response: { request: req }, workspaceDir: null, projectId: null, providerName: null }),
		credentialKeys(req.headers)
	]);
	return asSent(hidden.request, credentials);
}

export function fullResponse(entry: Cached | null, run: Pick<RunRow, 'status' | 'method'>): FullResponse | null {
	const hit = matching(entry, run);
	if (!hit || typeof hit.response.body !== 'string') return null;
	const headers = strings(hit.response.headers);
	const type = Object.entries(headers).find(([k]) => k.toLowerCase() === 'content-type')?.[1] ?? '';
	return { status: run.status, headers: Object.entries(headers), contentType: type, body: hit.response.body };
}

export type Against = 'previous' | 'passing';

export type BodyAgainst =
	| { kind: 'none'; text: string }
	| { kind: 'same'; text: string }
	| { kind: 'diff'; caption: string; lines: string[]; note: string | null };

/** The stored body prefix of a run against an earlier run of the same request. */
export function bodyAgainst(run: Pick<RunRow, 'method' | 'url' | 'body_snippet'>, base: Pick<RunRow, 'id' | 'body_snippet'> | null, against: Against): BodyAgainst {
	const what = `${run.method.toUpperCase()} ${run.url}`;
	if (!base) return { kind: 'none', text: against === 'previous' ? `No earlier run of ${what}.` : `No passing run of ${what}.` };
	const diff = compareBodies(base.body_snippet ?? '', run.body_snippet ?? '', false);
	if (!diff.compared) return { kind: 'none', text: `${diff.reason[0]!.toUpperCase()}${diff.reason.slice(1)}.` };
	if (diff.identical) return { kind: 'same', text: `Same body as run #${base.id}.` };
	return {
		kind: 'diff',
		caption: `vs run #${base.id} · first 2,000 characters of each body`,
		lines: diff.lines,
		note: diff.degraded ?? (diff.linesOmitted > 0 ? `… ${diff.linesOmitted} more lines` : null)
	};
}

/** "{p} of {t} passed" from a run's stored test results, or that the request had none. */
export function testsText(testsJson: string | null): string {
	let tests: unknown = null;
	try {
		tests = testsJson ? JSON.parse(testsJson) : null;
	} catch {
		tests = null;
	}
	if (!Array.isArray(tests) || tests.length === 0) return 'none on this request';
	const passed = tests.filter((t) => (t as { passed?: unknown } | null)?.passed === true).length;
	return `${passed} of ${tests.length} passed`;
}

/** The drift findings that belong to a send: its method, from 2 s before the run to 5 s after the later of the run and the call. */
export const driftWindow = (runTs: number, callTs: number) => ({ from: runTs - 2_000, to: Math.max(runTs, callTs) + 5_000 });

export function driftLines(findings: readonly Record<string, unknown>[], method: string): string[] {
	return findings
		.filter((f) => String(f.method ?? '').toUpperCase() === method.toUpperCase())
		.map((f) => {
			const field = f.field_path ? ` ${String(f.field_path)}` : '';
			const values = f.expected != null || f.actual != null ? ` · expected ${String(f.expected ?? '—')}, got ${String(f.actual ?? '—')}` : '';
			return `${String(f.kind)}${field}${values}`;
		});
}

/** A chain run's recorded failures as lines: each JSON failure as "{node}: {message}", any other text as is. */
export function chainFailures(failures: unknown): string[] {
	if (!Array.isArray(failures)) return [];
	return failures.map((f) => {
		try {
			const parsed = JSON.parse(String(f)) as { node?: unknown; message?: unknown };
			if (parsed && typeof parsed === 'object') return `${String(parsed.node ?? '?')}: ${String(parsed.message ?? '')}`;
		} catch {
			// not a recorded failure object: shown as written
		}
		return String(f);
	});
}

const omitted = (v: unknown) => v !== null && typeof v === 'object' && (v as { omitted?: unknown }).omitted === true;

/** The before/after lines of a save, from the masked snapshots in its record; null when either was too large to keep. */
export function snapshotDiff(before: unknown, after: unknown): string[] | null {
	if (omitted(before) || omitted(after)) return null;
	const text = (v: unknown) => (v === null || v === undefined ? '' : JSON.stringify(v, null, 2));
	const [a, b] = [text(before), text(after)];
	// A created request (or a reset endpoint) has one side only: every line of the other is new or gone.
	if (a === '' || b === '') return (a || b).split('\n').map((line) => `${a === '' ? '+' : '-'} ${line}`);
	const diff = compareBodies(a, b, false);
	return diff.compared ? diff.lines : null;
}
