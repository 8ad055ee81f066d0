// Keeping both a tab's edits and the file's newer copy of a request, where they touch different fields.
import type { Request } from './request';
import { comparable } from '$lib/collections/requestPlace';

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const same = (a: unknown, b: unknown) => comparable(a) === comparable(b);
const CONFLICT = Symbol('conflict');

function merge(base: unknown, mine: unknown, theirs: unknown): unknown {
	if (same(mine, base)) return theirs;
	if (same(theirs, base) || same(mine, theirs)) return mine;
	// Both changed it: only a map can take both, key by key; a list or a value is one field.
	if (!isRecord(mine) || !isRecord(theirs) || (base !== undefined && !isRecord(base))) return CONFLICT;
	const from = (base ?? {}) as Record<string, unknown>;
	const out: Record<string, unknown> = {};
	for (const key of new Set([...Object.keys(from), ...Object.keys(mine), ...Object.keys(theirs)])) {
		const value = merge(from[key], mine[key], theirs[key]);
		if (value === CONFLICT) return CONFLICT;
		if (value !== undefined) out[key] = value;
	}
	return out;
}

/**
 * The request with both the tab's changes and the file's since `base`, or null when both changed
 * the same field (the same header, the URL, one list).
 */
export function mergeEdits(base: Request, mine: Request, theirs: Request): Request | null {
	const merged = merge(base, mine, theirs);
	return merged === CONFLICT ? null : (merged as Request);
}
