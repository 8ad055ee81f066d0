// Finding a request a tab opened in its collection file as the file is now, and telling whether
// two copies of a request differ in what the file keeps.
import type { Request } from '$lib/tabs/request';

/**
 * Where a request loaded from index `at` under `name` is in the file now: that index while it
 * still holds the name, else the same-named request nearest to it, else -1 (gone or renamed).
 * Without a name, the index alone.
 */
export function placeOf(requests: readonly Request[], at: number, name: string | undefined): number {
	if (name === undefined) return at >= 0 && at < requests.length ? at : -1;
	if (requests[at]?.name === name) return at;
	let best = -1;
	requests.forEach((r, i) => {
		if (r.name === name && (best < 0 || Math.abs(i - at) < Math.abs(best - at))) best = i;
	});
	return best;
}

/**
 * A request's text as the file keeps it: the collection writer leaves out empty maps, lists and
 * nulls, and key order carries no meaning, so a tab's copy and the file's compare equal when
 * only that differs.
 */
export function comparable(value: unknown): string {
	const kept = (v: unknown): unknown => {
		if (Array.isArray(v)) return v.map(kept);
		if (typeof v !== 'object' || v === null) return v;
		const out: Record<string, unknown> = {};
		for (const key of Object.keys(v).sort()) {
			const inner = kept((v as Record<string, unknown>)[key]);
			const empty =
				inner === null ||
				inner === undefined ||
				(Array.isArray(inner) && inner.length === 0) ||
				(typeof inner === 'object' && !Array.isArray(inner) && Object.keys(inner as object).length === 0);
			if (!empty) out[key] = inner;
		}
		return out;
	};
	return JSON.stringify(kept(value));
}
