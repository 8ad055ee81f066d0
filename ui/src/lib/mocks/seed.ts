// Which recorded response seeds each endpoint of a mock: the best recent successful run whose
// response body was stored whole, with secret-looking values redacted.
import { scanValue, scrubValue } from '$lib/secrets/scanner';

/** What the history keeps of a send's response: its first 2000 characters. */
export const STORED_BODY_CHARS = 2000;
const WEEK_MS = 7 * 24 * 3600 * 1000;

export interface SeedRun {
	id: number;
	ts: number;
	url: string;
	status: number;
	body_snippet: string;
	tests_json: string | null;
}

export interface SeedEndpoint {
	path?: string;
	request: { method: string; url: string; protocol?: string };
	responses?: { status: string }[];
}

/** Only a body shorter than the stored prefix is known to be whole. */
export function storedWhole(body: string): boolean {
	const chars = [...body.slice(0, 2 * STORED_BODY_CHARS)].length;
	return chars > 0 && chars < STORED_BODY_CHARS;
}

/** The text to serve: JSON with secrets replaced by placeholders, other text only without any. */
export function redactedBody(body: string): string | null {
	try {
		return JSON.stringify(scrubValue(JSON.parse(body), ''));
	} catch {
		return scanValue('body', '', body).length === 0 ? body : null;
	}
}

function passedShare(testsJson: string | null): number {
	try {
		const tests = JSON.parse(testsJson ?? 'null');
		if (!Array.isArray(tests) || tests.length === 0) return 0;
		return tests.filter((t) => t?.passed === true).length / tests.length;
	} catch {
		return 0;
	}
}

export function runScore(run: SeedRun, now: number, drifting: boolean): number {
	const age = Math.max(0, now - run.ts) / WEEK_MS;
	return Math.pow(0.5, age) + 0.5 * passedShare(run.tests_json) - (drifting ? 0.3 : 0);
}

/** True when the URL's path ends with the template, each `{name}` standing for one segment. */
export function fitsTemplate(url: string, template: string): boolean {
	let path: string;
	try {
		path = new URL(url).pathname;
	} catch {
		path = url.split('?')[0] ?? '';
	}
	const pattern = template
		.replace(/\/+$/, '')
		.split('/')
		.map((segment) =>
			/^\{.*\}$/.test(segment) && segment.length >= 2 ? '[^/]+' : segment.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
		)
		.join('/');
	return new RegExp(`${pattern}/?$`).test(path);
}

/** The declared key a run's body is served under, or null. */
export function statusKey(endpoint: SeedEndpoint, status: number): string | null {
	const keys = (endpoint.responses ?? []).map((r) => r.status);
	return keys.find((k) => k === String(status)) ?? keys.find((k) => /^2\d\d$/.test(k)) ?? null;
}

/** The best run's redacted body and its key, among the candidate runs of one endpoint. */
export function bestSeed(
	endpoint: SeedEndpoint,
	runs: SeedRun[],
	now: number,
	drifting: boolean
): { key: string; body: string } | null {
	const seen = new Set<string>();
	let best: { run: SeedRun; body: string; score: number } | null = null;
	for (const run of runs) {
		if (run.status < 200 || run.status > 299 || !storedWhole(run.body_snippet)) continue;
		const body = redactedBody(run.body_snippet);
		if (body === null || seen.has(body)) continue;
		seen.add(body);
		const score = runScore(run, now, drifting);
		if (!best || score > best.score || (score === best.score && run.ts > best.run.ts)) best = { run, body, score };
	}
	if (!best) return null;
	const key = statusKey(endpoint, best.run.status);
	if (key === null) return null;
	return { key: `${endpoint.request.method.toUpperCase()} ${endpoint.path}|${key}`, body: best.body };
}
