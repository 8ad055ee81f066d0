// Response shaping for agents: a jq selection, expectations, a summary, clipping and a size cap;
// with the shape checks, the filter pre-check, header masking, the run cache and the last response.
import { jqEval } from '$lib/ipc/commands';
import { settings } from '$lib/settings/settings.svelte';
import { plainEntries } from '$lib/json/ownKeys';
import { ToolError, isObject } from './errors';

export interface JqOutcome {
	outputs?: unknown[];
	error?: string;
	truncated?: boolean;
}

export type JqEvaluator = (input: string, filters: string[]) => Promise<JqOutcome[]>;

/** The native evaluator. */
export const nativeJq: JqEvaluator = (input, filters) => jqEval<JqOutcome[]>(input, filters);

export type BodyMode = 'full' | 'summary' | 'none';

export interface Shape {
	select?: string;
	bodyMode?: BodyMode;
	maxItems?: number;
	maxStringLength?: number;
	expect?: Record<string, unknown>;
	verbose: boolean;
}

const BODY_MODES: readonly BodyMode[] = ['full', 'summary', 'none'];
const DEFAULT_CAP = 256 * 1024;

/** The largest body text handed to an agent, in UTF-16 code units. */
export const agentBodyCap = (): number => {
	const limit = settings.maxResponseBytes;
	return limit > 0 ? limit : DEFAULT_CAP;
};

/** The shaping options of a call, or the refusal that names the wrong one. */
export function validateShape(args: Record<string, unknown>, verboseAllowed: boolean): Shape {
	const shape: Shape = { verbose: false };
	if ('select' in args) {
		const select = args.select;
		if (typeof select !== 'string' || select.trim() === '') throw new ToolError('"select" must be a non-empty jq filter');
		shape.select = select;
	}
	if ('bodyMode' in args) {
		const mode = args.bodyMode;
		if (!BODY_MODES.includes(mode as BodyMode)) throw new ToolError(`"bodyMode" must be one of ${BODY_MODES.join(', ')}`);
		shape.bodyMode = mode as BodyMode;
	}
	for (const key of ['maxItems', 'maxStringLength'] as const) {
		const value = args[key];
		if (value === undefined || value === null) continue;
		if (typeof value !== 'number' || !Number.isInteger(value) || value < 1) throw new ToolError(`"${key}" must be a positive integer`);
		shape[key] = value;
	}
	if ('expect' in args) {
		const expect = args.expect;
		if (!isObject(expect) || Object.keys(expect).length === 0) throw new ToolError('"expect" must be an object of { "<jq path>": expected value }');
		shape.expect = expect;
	}
	if ('verbose' in args) {
		const verbose = args.verbose;
		if (typeof verbose !== 'boolean') throw new ToolError('"verbose" must be a boolean');
		if (verbose && !verboseAllowed) throw new ToolError('"verbose" is not an option here');
		shape.verbose = verbose;
	}
	return shape;
}

/** Whether a call asks for no shaping: no selection, expectations or clipping, the body in full. */
export const asksNoShaping = (shape: Shape): boolean =>
	shape.select === undefined &&
	shape.expect === undefined &&
	(shape.bodyMode ?? 'full') === 'full' &&
	shape.maxItems === undefined &&
	shape.maxStringLength === undefined;

/** Whether a jq error says the filter itself is wrong, rather than that it failed on its input. */
export const isCompileError = (error: string): boolean =>
	error.startsWith('jq syntax error') || /\bundefined (?:filter|variable|module|label)\b/.test(error);

/** Refuses filters that do not compile, before anything is sent. */
export async function precheckFilters(filters: string[], jq: JqEvaluator): Promise<void> {
	if (filters.length === 0) return;
	const outcomes = await jq('null', filters);
	const bad = filters.flatMap((filter, i) => {
		const error = outcomes[i]?.error;
		return error !== undefined && isCompileError(error) ? [`${filter} → ${error}`] : [];
	});
	if (bad.length > 0) throw new ToolError(`invalid jq filter:\n${bad.join('\n')}`);
}

/** The filters of a call in pre-check order: select, the expectations, then a polling filter. */
export const shapeFilters = (shape: Shape, waitUntil?: string): string[] => [
	...(shape.select !== undefined ? [shape.select] : []),
	...Object.keys(shape.expect ?? {}),
	...(waitUntil !== undefined ? [waitUntil] : [])
];

export function deepEqual(a: unknown, b: unknown): boolean {
	if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return a === b;
	if (Array.isArray(a) !== Array.isArray(b)) return false;
	if (Array.isArray(a)) {
		const other = b as unknown[];
		return a.length === other.length && a.every((item, i) => deepEqual(item, other[i]));
	}
	const left = a as Record<string, unknown>;
	const right = b as Record<string, unknown>;
	const keys = Object.keys(left);
	return keys.length === Object.keys(right).length && keys.every((k) => Object.hasOwn(right, k) && deepEqual(left[k], right[k]));
}

const ACTUAL_CHARS = 200;
const STRING_SKETCH = 200;
const KEY_LIST = 12;
const MAX_TRUNCATIONS = 50;

const clipped = (text: string, keep: number) => `${text.slice(0, keep)}…[+${text.length - keep} chars]`;

function reportActual(value: unknown): unknown {
	const text = JSON.stringify(value) ?? 'null';
	return text.length <= ACTUAL_CHARS ? value : clipped(text, ACTUAL_CHARS);
}

const keyList = (value: Record<string, unknown>) => {
	const keys = Object.keys(value);
	const more = keys.length > KEY_LIST ? `, …+${keys.length - KEY_LIST}` : '';
	return `{${keys.slice(0, KEY_LIST).join(', ')}${more}}`;
};

const scalarType = (value: unknown) => {
	if (value === null) return 'null';
	if (typeof value === 'string') return value.length > STRING_SKETCH ? `string(${value.length} chars)` : 'string';
	return typeof value;
};

/** The shape of a value without its data. */
export function structureSummary(value: unknown, depth = 0): unknown {
	if (Array.isArray(value)) {
		if (value.length === 0) return 'array[0]';
		const first = value[0];
		const sketch = Array.isArray(first) ? `array[${first.length}]` : isObject(first) ? keyList(first) : scalarType(first);
		return `array[${value.length}] of ${sketch}`;
	}
	if (isObject(value)) {
		if (depth >= 2) return keyList(value);
		return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, structureSummary(v, depth + 1)]));
	}
	return scalarType(value);
}

interface Truncation {
	path: string;
	kept: number;
	total: number;
	arrays: number;
}

function clip(value: unknown, shape: Shape): { value: unknown; truncations: Truncation[]; stringsClipped: number } {
	const truncations = new Map<string, Truncation>();
	let stringsClipped = 0;
	const walk = (node: unknown, path: string): unknown => {
		if (typeof node === 'string') {
			const max = shape.maxStringLength;
			if (max === undefined || node.length <= max) return node;
			stringsClipped += 1;
			return clipped(node, max);
		}
		if (Array.isArray(node)) {
			const max = shape.maxItems;
			let kept = node;
			if (max !== undefined && node.length > max) {
				const at = path === '' ? '(root)' : path;
				const entry = truncations.get(at) ?? { path: at, kept: max, total: 0, arrays: 0 };
				entry.total = Math.max(entry.total, node.length);
				entry.arrays += 1;
				truncations.set(at, entry);
				kept = node.slice(0, max);
			}
			return kept.map((item) => walk(item, `${path}[]`));
		}
		if (isObject(node)) {
			return Object.fromEntries(Object.entries(node).map(([k, v]) => [k, walk(v, path === '' ? k : `${path}.${k}`)]));
		}
		return node;
	};
	const out = walk(value, '');
	return { value: out, truncations: [...truncations.values()], stringsClipped };
}

const NOT_JSON = 'the body is not JSON, so jq cannot run over it';

/** The body fields an agent receives for one response. */
export async function shapeBody(body: string, shape: Shape, jq: JqEvaluator, cap: number): Promise<Record<string, unknown>> {
	const out: Record<string, unknown> = {};
	const mode: BodyMode = shape.bodyMode ?? (shape.expect ? 'none' : 'full');
	// Parsed only once a filter or a clip needs it: a body sent whole is never read.
	let parsed: unknown;
	let isJson: boolean | undefined;
	const json = (): boolean => {
		if (isJson === undefined) {
			try {
				parsed = JSON.parse(body);
				isJson = true;
			} catch {
				isJson = false;
			}
		}
		return isJson === true;
	};
	const filters = [...(shape.select !== undefined ? [shape.select] : []), ...Object.keys(shape.expect ?? {})];
	let shared: string | null = null;
	let outcomes: JqOutcome[] = [];
	if (filters.length > 0) {
		if (!json()) shared = NOT_JSON;
		else {
			try {
				outcomes = await jq(body, filters);
			} catch (error) {
				shared = error instanceof Error ? error.message : String(error);
			}
		}
	}
	const valueOf = (o: JqOutcome | undefined) => {
		const outputs = o?.outputs ?? [];
		return outputs.length === 1 ? outputs[0] : outputs;
	};
	let selected = false;
	let selection: unknown;
	if (shape.select !== undefined) {
		const first = outcomes[0];
		const selectError = shared ?? first?.error;
		if (selectError !== undefined && selectError !== null) out.selectError = selectError;
		else {
			selection = valueOf(first);
			selected = true;
			out.selected = true;
			if (first?.truncated) out.selectTruncated = true;
		}
	}
	if (shape.expect) {
		const offset = shape.select !== undefined ? 1 : 0;
		const failed: Record<string, unknown>[] = [];
		Object.entries(shape.expect).forEach(([path, expected], i) => {
			const outcome = outcomes[offset + i];
			const error = shared ?? outcome?.error;
			if (error !== undefined && error !== null) failed.push({ path, expected, error });
			else if ((outcome?.outputs ?? []).length === 0) failed.push({ path, expected, error: 'no output' });
			else {
				const actual = valueOf(outcome);
				if (!deepEqual(actual, expected)) failed.push({ path, expected, actual: reportActual(actual) });
			}
		});
		const total = Object.keys(shape.expect).length;
		out.expect = { passed: failed.length === 0, total, failed };
	}
	if (mode !== 'full') out.bodyMode = mode;
	if (mode === 'none' || 'selectError' in out) {
		out.bodyChars = body.length;
		return out;
	}
	if (!selected && mode === 'full' && shape.maxItems === undefined && shape.maxStringLength === undefined) {
		// A send that answers the agent itself keeps to this too: only a body within the cap.
		if (body.length <= cap) {
			out.body = body;
			out.bodyTruncated = false;
		} else {
			out.body = body.slice(0, cap);
			out.bodyTruncated = true;
			out.bodyChars = body.length;
		}
		return out;
	}
	let value: unknown = selected ? selection : json() ? parsed : body;
	if (mode === 'summary') value = structureSummary(value);
	else {
		const result = clip(value, shape);
		value = result.value;
		if (result.truncations.length > 0) {
			out.truncations = result.truncations.slice(0, MAX_TRUNCATIONS);
			if (result.truncations.length > MAX_TRUNCATIONS) out.truncationsOmitted = result.truncations.length - MAX_TRUNCATIONS;
		}
		if (result.stringsClipped > 0) out.stringsClipped = result.stringsClipped;
	}
	out.bodyChars = body.length;
	const shapedText = typeof value === 'string' ? value : (JSON.stringify(value) ?? 'null');
	if (shapedText.length > cap) {
		out.body = shapedText.slice(0, cap);
		out.bodyTruncated = true;
	} else out.body = value;
	return out;
}

/** The response's test results as an agent receives them; undefined without tests. */
export function testsSummary(tests: unknown[] | null | undefined, verbose: boolean): unknown {
	if (!tests || tests.length === 0) return undefined;
	if (verbose) return tests;
	const failed = tests.filter((t) => (t as { passed?: unknown } | null)?.passed !== true);
	return { passed: tests.length - failed.length, total: tests.length, failed };
}

const WHOLE_REFERENCE = /^\{\{[^{}]+\}\}$/;
const SCHEME = /^(Bearer|Basic|Digest|Token)\s/i;

/**
 * A copy of the headers with the values of `credentials` masked as `mark` (the names the native
 * credential rule answered for them; null before it has, which masks every value); whole
 * `{{name}}` references stay.
 */
export function maskHeaders(headers: Record<string, string>, credentials: ReadonlySet<string> | null, mark = '****'): Record<string, string> {
	const out: Record<string, string> = {};
	for (const [name, value] of plainEntries(headers)) {
		if ((credentials !== null && !credentials.has(name)) || WHOLE_REFERENCE.test(value.trim())) {
			out[name] = value;
			continue;
		}
		const scheme = SCHEME.exec(value);
		out[name] = scheme ? `${scheme[1]} ${mark}` : mark;
	}
	return out;
}

// ---------------------------------------------------------------- run cache and last response

export interface CachedResponse {
	body?: string | null;
	bodyBase64?: string | null;
	[key: string]: unknown;
}

interface CacheEntry {
	response: CachedResponse;
	request: unknown | null;
	keptAt: number;
	chars: number;
}

export const RUN_CACHE_ENTRIES = 50;
export const RUN_CACHE_CHARS = 32 * 1024 * 1024;

export class RunCache {
	#entries = new Map<number, CacheEntry>();
	#chars = 0;

	constructor(
		private readonly maxEntries = RUN_CACHE_ENTRIES,
		private readonly maxChars = RUN_CACHE_CHARS
	) {}

	put(runId: number, response: CachedResponse, request: unknown | null = null, now = Date.now()): boolean {
		this.delete(runId);
		const chars = (response.body?.length ?? 0) + (response.bodyBase64?.length ?? 0);
		if (chars > this.maxChars) return false;
		this.#entries.set(runId, { response, request: request === null ? null : structuredClone(request), keptAt: now, chars });
		this.#chars += chars;
		while (this.#entries.size > this.maxEntries || this.#chars > this.maxChars) {
			const oldest = this.#entries.keys().next().value as number;
			this.delete(oldest);
		}
		return true;
	}

	get(runId: number): { response: CachedResponse; request: unknown | null; keptAt: number } | null {
		const entry = this.#entries.get(runId);
		return entry ? { response: entry.response, request: entry.request, keptAt: entry.keptAt } : null;
	}

	delete(runId: number): void {
		const entry = this.#entries.get(runId);
		if (!entry) return;
		this.#entries.delete(runId);
		this.#chars -= entry.chars;
	}

	get size(): number {
		return this.#entries.size;
	}

	get chars(): number {
		return this.#chars;
	}

	clear(): void {
		this.#entries.clear();
		this.#chars = 0;
	}
}

export const runCache = new RunCache();

/** The response the last agent send or published call obtained, for the resource that serves it. */
export const lastAgentResponse = {
	value: null as CachedResponse | null,
	set(response: CachedResponse): void {
		this.value = response;
	},
	get(): CachedResponse | null {
		return this.value;
	},
	clear(): void {
		this.value = null;
	}
};
