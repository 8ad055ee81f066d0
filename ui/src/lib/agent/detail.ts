// What the Agent view's detail pane shows of a run: the request as sent and the full response while
// the run cache still holds them, and the body of a run against an earlier one. Credential headers
// and secret-looking body parts are masked before anything reaches the screen.
import type { RunRow } from '$lib/history/runs';
import { maskText } from '$lib/secrets/scanner';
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

export function asSent(entry: Cached | null, run: Pick<RunRow, 'status' | 'method'>): AsSent | null {
	const req = matching(entry, run)?.request as Request | null | undefined;
	if (!req || typeof req.url !== 'string') return null;
	const body = req.body && typeof req.body.content === 'string' && req.body.content !== '' ? { contentType: req.body.contentType || 'text/plain', text: maskText(req.body.content) } : null;
	return {
		method: req.method.toUpperCase(),
		url: maskText(req.url),
		query: Object.entries(strings(req.query)).map(([k, v]) => [k, maskText(v)]),
		headers: Object.entries(maskHeaders(strings(req.headers))),
		body
	};
}

export function fullResponse(entry: Cached | null, run: Pick<RunRow, 'status' | 'method'>): FullResponse | null {
	const hit = matching(entry, run);
	if (!hit || typeof hit.response.body !== 'string') return null;
	const headers = maskHeaders(strings(hit.response.headers));
	const type = Object.entries(headers).find(([k]) => k.toLowerCase() === 'content-type')?.[1] ?? '';
	return { status: run.status, headers: Object.entries(headers), contentType: type, body: maskText(hit.response.body) };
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
	const diff = compareBodies(maskText(base.body_snippet ?? ''), maskText(run.body_snippet ?? ''), false);
	if (!diff.compared) return { kind: 'none', text: `${diff.reason[0]!.toUpperCase()}${diff.reason.slice(1)}.` };
	if (diff.identical) return { kind: 'same', text: `Same body as run #${base.id}.` };
	return {
		kind: 'diff',
		caption: `vs run #${base.id} · first 2,000 characters of each body`,
		lines: diff.lines,
		note: diff.degraded ?? (diff.linesOmitted > 0 ? `… ${diff.linesOmitted} more lines` : null)
	};
}
