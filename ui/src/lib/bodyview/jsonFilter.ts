// Filtering a JSON body with the filter language: matching nodes stay whole, the rest is pruned.
import { evaluate, queryTerms, type CompareOp, type Query } from './query';
import { parsePath, pathKey, selectPath, type JsonPath } from './path';

export const REMEMBERED_PATHS = 500;

/** A value as the `~` comparison reads it. */
export function valueText(value: unknown): string {
	if (typeof value === 'string') return value;
	if (value === null) return 'null';
	if (typeof value === 'number' || typeof value === 'boolean') return String(value);
	return JSON.stringify(value) ?? '';
}

const isScalar = (value: unknown) => value === null || typeof value !== 'object';
const numeric = (text: string) => (text.trim() === '' ? null : Number.isFinite(Number(text)) ? Number(text) : null);

export function compareValue(value: unknown, op: CompareOp, operand: string): boolean {
	const text = valueText(value);
	if (op === '~') return text.toLowerCase().includes(operand.toLowerCase());
	if (!isScalar(value)) return op === '!=';
	const a = numeric(text);
	const b = numeric(operand);
	if (a !== null && b !== null && typeof value !== 'boolean') {
		return { '=': a === b, '!=': a !== b, '<': a < b, '<=': a <= b, '>': a > b, '>=': a >= b }[op];
	}
	if (op === '=') return text.toLowerCase() === operand.toLowerCase();
	if (op === '!=') return text.toLowerCase() !== operand.toLowerCase();
	return { '<': text < operand, '<=': text <= operand, '>': text > operand, '>=': text >= operand }[op];
}

export interface FilterOutcome {
	/** What remains of the body; undefined when nothing matched. */
	value: unknown;
	count: number;
	/** Locations of the first matching nodes. */
	paths: JsonPath[];
}

/** Filters a parsed body; path terms that don't parse select nothing. */
export function filterJson(root: unknown, query: Query | null): FilterOutcome {
	const selected = new Map<Query, Set<string>>();
	for (const term of queryTerms(query)) {
		if (term.kind !== 'path') continue;
		const parsed = parsePath(term.path);
		const hits = parsed.ok ? selectPath(root, parsed.segments) : [];
		const keep = hits.filter((h) => term.op === undefined || compareValue(h.value, term.op, term.value ?? ''));
		selected.set(term, new Set(keep.map((h) => pathKey(h.path))));
	}
	let count = 0;
	const paths: JsonPath[] = [];
	const walk = (value: unknown, path: JsonPath): { keep: boolean; value?: unknown } => {
		const key = pathKey(path);
		const name = path.at(-1);
		const holds = evaluate(query, (term) => {
			if (term.kind === 'path') return selected.get(term)?.has(key) ?? false;
			if (term.kind === 'text') {
				const needle = term.text.toLowerCase();
				if (typeof name === 'string' && name.toLowerCase().includes(needle)) return true;
				return isScalar(value) && valueText(value).toLowerCase().includes(needle);
			}
			return false;
		});
		if (holds) {
			count += 1;
			if (paths.length < REMEMBERED_PATHS) paths.push(path);
			return { keep: true, value };
		}
		if (Array.isArray(value)) {
			const kept = value.map((v, i) => walk(v, [...path, i]));
			if (!kept.some((k) => k.keep)) return { keep: false };
			return { keep: true, value: kept.map((k) => (k.keep ? k.value : null)) };
		}
		if (value !== null && typeof value === 'object') {
			// No prototype: a body's own `__proto__` key stays a key instead of replacing it.
			const out: Record<string, unknown> = Object.create(null);
			let any = false;
			for (const [k, v] of Object.entries(value)) {
				const kept = walk(v, [...path, k]);
				if (kept.keep) {
					out[k] = kept.value;
					any = true;
				}
			}
			return any ? { keep: true, value: out } : { keep: false };
		}
		return { keep: false };
	};
	const result = walk(root, []);
	return { value: result.keep ? result.value : undefined, count, paths };
}

/** A matched location as a chain extraction path: its keys joined by ".". */
export const extractionPath = (path: JsonPath) => path.map(String).join('.');
