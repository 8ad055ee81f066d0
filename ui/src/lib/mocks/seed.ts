// Which recorded response seeds each endpoint of a mock: the best recent successful run whose
// response body was stored whole, with secret-looking values redacted.
import { bodyQuestions, scrubbedValue, type CredentialReading } from '$lib/secrets/credentials';
import type { FieldDoc } from '$lib/providers/endpoints';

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

/** A declared response: its example (JSON text) and its fields, each typed as "string (email)". */
export interface SeedResponse {
	status: string;
	example?: string | null;
	fields?: FieldDoc[];
}

export interface SeedEndpoint {
	path?: string;
	request: { method: string; url: string; protocol?: string };
	responses?: SeedResponse[];
}

/** Only a body shorter than the stored prefix is known to be whole. */
export function storedWhole(body: string): boolean {
	const chars = [...body.slice(0, 2 * STORED_BODY_CHARS)].length;
	return chars > 0 && chars < STORED_BODY_CHARS;
}

// What a generated value of a string format looks like; plain and clearly made up.
const FORMAT_VALUES: Record<string, string> = {
	email: 'user@example.com',
	uuid: '00000000-0000-0000-0000-000000000000',
	'date-time': '1970-01-01T00:00:00Z',
	date: '1970-01-01',
	uri: 'https://example.com/',
	url: 'https://example.com/',
	hostname: 'example.com',
	ipv4: '192.0.2.1',
	ipv6: '2001:db8::1'
};

const formatOf = (field: FieldDoc | undefined) => /\(([^)]+)\)\s*$/.exec(field?.schemaType ?? '')?.[1];

function generated(key: string, field: FieldDoc | undefined): string {
	const format = formatOf(field);
	if (format && FORMAT_VALUES[format]) return FORMAT_VALUES[format];
	const byName = Object.keys(FORMAT_VALUES).find((f) => key.toLowerCase().includes(f.replace('-', '')));
	return byName ? FORMAT_VALUES[byName]! : `mock-${key || 'value'}`;
}

/**
 * `scrubbed` with each value the scrubbing took out filled again: from the declared example at
 * the same place, else a made-up value of the field's format; a mock serves no `{{email}}`.
 */
function refill(original: unknown, scrubbed: unknown, example: unknown, fields: FieldDoc[] | undefined, key: string): unknown {
	if (typeof scrubbed === 'string') {
		if (scrubbed === original) return scrubbed;
		return typeof example === 'string' && example !== '' ? example : generated(key, fields?.find((f) => f.name === key));
	}
	if (Array.isArray(scrubbed) && Array.isArray(original)) {
		const item = Array.isArray(example) ? example[0] : undefined;
		return scrubbed.map((value, i) => refill(original[i], value, item, fields, key));
	}
	if (scrubbed !== null && typeof scrubbed === 'object' && original !== null && typeof original === 'object') {
		const given = (example !== null && typeof example === 'object' ? example : {}) as Record<string, unknown>;
		const own = fields?.find((f) => f.name === key)?.children;
		return Object.fromEntries(
			Object.entries(scrubbed).map(([name, value]) => [
				name,
				refill((original as Record<string, unknown>)[name], value, Object.hasOwn(given, name) ? given[name] : undefined, key === '' ? fields : own, name)
			])
		);
	}
	return scrubbed;
}

function parsedExample(response: SeedResponse | undefined): unknown {
	try {
		return response?.example ? JSON.parse(response.example) : undefined;
	} catch {
		return undefined;
	}
}

/**
 * The text to serve: JSON with secrets replaced, from the declared response when one is given,
 * other text only without any; `reading` is the native rule's answer for the body's `bodyQuestions`.
 */
export function redactedBody(body: string, reading: CredentialReading, response?: SeedResponse): string | null {
	try {
		const original = JSON.parse(body);
		return JSON.stringify(refill(original, scrubbedValue(original, reading), parsedExample(response), response?.fields, ''));
	} catch {
		return reading.holds(body) ? null : body;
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

/**
 * The URL prefixes runs of the provider's endpoint were sent under: each absolute server of the
 * provider and the base its generated request starts with (`{{baseUrl}}`), without a final "/".
 */
export function endpointBases(endpoint: SeedEndpoint, servers: unknown[]): string[] {
	const bases = new Set<string>();
	const templated = (endpoint.path ?? '').replace(/\{([^}]*)\}/g, '{{$1}}');
	if (templated !== '' && endpoint.request.url.endsWith(templated)) bases.add(endpoint.request.url.slice(0, -templated.length));
	for (const server of servers) {
		const url = (server as { url?: unknown } | null)?.url;
		if (typeof url === 'string' && /^https?:\/\//i.test(url)) bases.add(url.replace(/\/+$/, ''));
	}
	bases.delete('');
	return [...bases];
}

/**
 * True when the URL is one of the bases followed by the path template (each `{name}` standing for
 * one segment), a trailing "/" and a query allowed: a run of the same path on another host is a
 * reply of another API, never this provider's.
 */
export function underEndpoint(url: string, template: string, bases: string[]): boolean {
	const pattern = template
		.replace(/\/+$/, '')
		.split('/')
		.map((segment) =>
			/^\{.*\}$/.test(segment) && segment.length >= 2 ? '[^/?#]+' : segment.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
		)
		.join('/');
	const path = new RegExp(`^${pattern}/?(?:[?#].*)?$`);
	const origin = (text: string) => /^(https?:\/\/[^/?#]*)(.*)$/i.exec(text);
	return bases.some((base) => {
		const [b, u] = [origin(base), origin(url)];
		// The scheme and host are not case-sensitive; the rest is.
		const rest = b ? (u && u[1]!.toLowerCase() === b[1]!.toLowerCase() ? u[2]! : null) : url;
		const prefix = b ? b[2]! : base;
		return rest !== null && rest.startsWith(prefix) && path.test(rest.slice(prefix.length));
	});
}

/** The declared key a run's body is served under, or null. */
export function statusKey(endpoint: SeedEndpoint, status: number): string | null {
	const keys = (endpoint.responses ?? []).map((r) => r.status);
	return keys.find((k) => k === String(status)) ?? keys.find((k) => /^2\d\d$/.test(k)) ?? null;
}

/** What seeding from the runs asks the native credential rule: the strings and names of the bodies that could be served. */
export function seedQuestions(runs: readonly SeedRun[]): { texts: string[]; names: string[] } {
	const asked = runs.filter((run) => run.status >= 200 && run.status <= 299 && storedWhole(run.body_snippet)).map((run) => bodyQuestions(run.body_snippet));
	return { texts: asked.flatMap((a) => a.texts), names: asked.flatMap((a) => a.names) };
}

/** The best run's redacted body and its key, among the candidate runs of one endpoint; `reading` answered their bodies. */
export function bestSeed(
	endpoint: SeedEndpoint,
	runs: SeedRun[],
	now: number,
	drifting: boolean,
	reading: CredentialReading
): { key: string; body: string } | null {
	const seen = new Set<string>();
	let best: { run: SeedRun; body: string; score: number } | null = null;
	for (const run of runs) {
		if (run.status < 200 || run.status > 299 || !storedWhole(run.body_snippet)) continue;
		const key = statusKey(endpoint, run.status);
		const body = redactedBody(run.body_snippet, reading, endpoint.responses?.find((r) => r.status === key));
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
