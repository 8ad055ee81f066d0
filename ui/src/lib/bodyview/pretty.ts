// Pretty JSON: coloured HTML and the foldable line model.
export const escapeHtml = (text: string) =>
	text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

const TOKEN = /("(?:[^"\\]|\\.)*")(\s*:)?|\b(true|false|null)\b|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)/g;

/** JSON text as HTML with keys, strings, literals and numbers in their own classes. */
export function colourJson(text: string): string {
	let out = '';
	let last = 0;
	for (const match of text.matchAll(TOKEN)) {
		out += escapeHtml(text.slice(last, match.index));
		const [whole, string, colon, literal, number] = match;
		if (string !== undefined) {
			const cls = colon !== undefined ? 'json-key' : 'json-string';
			out += `<span class="${cls}" data-json>${escapeHtml(string)}</span>${colon ? escapeHtml(colon) : ''}`;
		} else if (literal !== undefined) out += `<span class="json-literal" data-json>${literal}</span>`;
		else out += `<span class="json-number" data-json>${number}</span>`;
		last = match.index + whole.length;
	}
	return out + escapeHtml(text.slice(last));
}

/** The value a clicked token stands for: a string without its quotes, else the literal. */
export function tokenValue(token: string): string {
	if (token.startsWith('"')) {
		try {
			return String(JSON.parse(token));
		} catch {
			return token.slice(1, -1);
		}
	}
	return token;
}

export interface PrettyLine {
	/** The line with its indentation; its HTML is made when the row is drawn. */
	text: string;
	depth: number;
	open: boolean;
	/** Index of the matching closing line; null for lines that don't fold. */
	end: number | null;
	closer: string;
	count: number;
	/** The line's key, for fold labels. */
	key: string | null;
}

const OPENS = /^(?:"(?:[^"\\]|\\.)*": )?[{[]$/;
const KEY = /^"((?:[^"\\]|\\.)*)":/;

export function prettyLines(value: unknown): PrettyLine[] {
	const text = JSON.stringify(value, null, 2) ?? '';
	const lines: PrettyLine[] = text.split('\n').map((line) => {
		const trimmed = line.trimStart();
		const key = KEY.exec(trimmed);
		return {
			text: line,
			depth: (line.length - trimmed.length) / 2,
			open: OPENS.test(trimmed),
			end: null,
			closer: '',
			count: 0,
			key: key ? tokenValue(`"${key[1]}"`) : null
		};
	});
	const stack: number[] = [];
	for (let i = 0; i < lines.length; i++) {
		const line = lines[i]!;
		const trimmed = line.text.trimStart();
		if ((trimmed.startsWith('}') || trimmed.startsWith(']')) && stack.length > 0) {
			const start = stack.pop()!;
			lines[start]!.end = i;
			lines[start]!.closer = trimmed;
		} else if (stack.length > 0 && line.depth === lines[stack.at(-1)!]!.depth + 1) {
			lines[stack.at(-1)!]!.count += 1;
		}
		if (line.open) stack.push(i);
	}
	return lines;
}

/** Indexes of the lines shown while `folded` lines are collapsed. */
export function visibleLines(lines: PrettyLine[], folded: ReadonlySet<number>): number[] {
	const out: number[] = [];
	for (let i = 0; i < lines.length; i++) {
		out.push(i);
		const end = lines[i]!.end;
		if (folded.has(i) && end !== null) i = end;
	}
	return out;
}

/** Every foldable line below the top level. */
export const collapseAll = (lines: PrettyLine[]) =>
	lines.flatMap((line, i) => (line.end !== null && line.depth >= 1 ? [i] : []));

/** The folded lines that hide `index`. */
export const foldsHiding = (lines: PrettyLine[], folded: ReadonlySet<number>, index: number) =>
	[...folded].filter((f) => f < index && (lines[f]?.end ?? -1) >= index);

export const foldedSummary = (line: PrettyLine) => ` … ${line.count} ${line.count === 1 ? 'item' : 'items'} ${line.closer}`;

export interface Window {
	start: number;
	end: number;
	top: number;
	bottom: number;
}

export const VIRTUAL_ROWS = 400;
export const OVERSCAN = 20;

/** The rows a virtualised list draws, with the spacer heights above and below them. */
export function virtualWindow(total: number, rowHeight: number, scrollTop: number, viewport: number): Window {
	const first = Math.floor(scrollTop / rowHeight);
	const start = Math.max(0, first - OVERSCAN);
	const end = Math.min(total, first + Math.ceil(viewport / rowHeight) + OVERSCAN);
	return { start, end, top: start * rowHeight, bottom: (total - end) * rowHeight };
}

export const PLAIN_ROW_WIDTH = 4096;

/** Plain text as rows for a virtual list: one per line, long lines cut, with each row's offset. */
export function plainRows(text: string, width = PLAIN_ROW_WIDTH): { text: string; start: number }[] {
	const rows: { text: string; start: number }[] = [];
	let start = 0;
	while (start <= text.length) {
		const newline = text.indexOf('\n', start);
		const end = newline < 0 ? text.length : newline;
		for (let at = start; at < end || at === start; at += width) {
			rows.push({ text: text.slice(at, Math.min(end, at + width)), start: at });
			if (end - at <= width) break;
		}
		if (newline < 0) break;
		start = newline + 1;
	}
	return rows;
}

/** The row holding a text offset, by binary search over the rows' starts. */
export function rowAt(rows: { start: number }[], offset: number): number {
	let lo = 0;
	let hi = rows.length - 1;
	while (lo < hi) {
		const mid = (lo + hi + 1) >> 1;
		if (rows[mid]!.start <= offset) lo = mid;
		else hi = mid - 1;
	}
	return lo;
}
