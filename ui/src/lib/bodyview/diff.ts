// Line diff of a baseline and a body, both normalised so JSON formatting and key order don't count.
import { tryJson } from './classify';

export const MAX_ALIGN_CELLS = 4_000_000;
export const CONTEXT_LINES = 3;

function sortKeys(value: unknown): unknown {
	if (Array.isArray(value)) return value.map(sortKeys);
	if (value !== null && typeof value === 'object') {
		// No prototype: a body's own `__proto__` key stays a key instead of replacing it.
		const out: Record<string, unknown> = Object.create(null);
		for (const key of Object.keys(value).sort()) out[key] = sortKeys((value as Record<string, unknown>)[key]);
		return out;
	}
	return value;
}

export function normaliseForDiff(text: string): string {
	const parsed = tryJson(text);
	return parsed === undefined ? text : JSON.stringify(sortKeys(parsed.value), null, 2);
}

export interface DiffRow {
	kind: 'same' | 'add' | 'del';
	text: string;
	left: number | null;
	right: number | null;
}

export type DiffItem = DiffRow | { kind: 'gap'; count: number };

export interface DiffResult {
	rows: DiffRow[];
	added: number;
	removed: number;
	/** The changed region's size when it was too large to align, else null. */
	unaligned: [number, number] | null;
}

export function diffLines(leftText: string, rightText: string): DiffResult {
	const a = normaliseForDiff(leftText).split('\n');
	const b = normaliseForDiff(rightText).split('\n');
	let head = 0;
	while (head < a.length && head < b.length && a[head] === b[head]) head += 1;
	let tail = 0;
	while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail += 1;
	const rows: DiffRow[] = [];
	const same = (i: number, j: number) => rows.push({ kind: 'same', text: a[i]!, left: i + 1, right: j + 1 });
	const del = (i: number) => rows.push({ kind: 'del', text: a[i]!, left: i + 1, right: null });
	const add = (j: number) => rows.push({ kind: 'add', text: b[j]!, left: null, right: j + 1 });
	for (let k = 0; k < head; k++) same(k, k);
	const n = a.length - head - tail;
	const m = b.length - head - tail;
	let unaligned: [number, number] | null = null;
	if ((n + 1) * (m + 1) > MAX_ALIGN_CELLS) {
		unaligned = [n, m];
		for (let i = 0; i < n; i++) del(head + i);
		for (let j = 0; j < m; j++) add(head + j);
	} else {
		const width = m + 1;
		const table = new Uint32Array((n + 1) * width);
		for (let i = n - 1; i >= 0; i--) {
			for (let j = m - 1; j >= 0; j--) {
				table[i * width + j] =
					a[head + i] === b[head + j]
						? table[(i + 1) * width + j + 1]! + 1
						: Math.max(table[(i + 1) * width + j]!, table[i * width + j + 1]!);
			}
		}
		let i = 0;
		let j = 0;
		while (i < n || j < m) {
			if (i < n && j < m && a[head + i] === b[head + j]) {
				same(head + i, head + j);
				i += 1;
				j += 1;
			} else if (j >= m || (i < n && table[(i + 1) * width + j]! >= table[i * width + j + 1]!)) {
				del(head + i);
				i += 1;
			} else {
				add(head + j);
				j += 1;
			}
		}
	}
	for (let k = tail; k > 0; k--) same(a.length - k, b.length - k);
	const added = rows.filter((r) => r.kind === 'add').length;
	const removed = rows.filter((r) => r.kind === 'del').length;
	return { rows, added, removed, unaligned };
}

/** Rows within `CONTEXT_LINES` of a change; each run of others becomes one gap. */
export function withContext(rows: DiffRow[], context = CONTEXT_LINES): DiffItem[] {
	const near = new Array<boolean>(rows.length).fill(false);
	rows.forEach((row, i) => {
		if (row.kind === 'same') return;
		for (let k = Math.max(0, i - context); k <= Math.min(rows.length - 1, i + context); k++) near[k] = true;
	});
	const items: DiffItem[] = [];
	let gap = 0;
	rows.forEach((row, i) => {
		if (near[i]) {
			if (gap > 0) items.push({ kind: 'gap', count: gap });
			gap = 0;
			items.push(row);
		} else gap += 1;
	});
	if (gap > 0) items.push({ kind: 'gap', count: gap });
	return items;
}

export const gapText = (count: number) => `⋯ ${count} unchanged ${count === 1 ? 'line' : 'lines'}`;
