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

const OPENER = (code: number) => code === 0x7b || code === 0x5b; // { [
const CLOSER = (code: number) => code === 0x7d || code === 0x5d; // } ]
const KEY = /^"((?:[^"\\]|\\.)*)":/;

/** Where each line of the text starts, and one entry more, past its end. */
export function lineStarts(text: string): Int32Array {
	let count = 1;
	for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) count++;
	const starts = new Int32Array(count + 1);
	let line = 1;
	for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) starts[line++] = at + 1;
	starts[count] = text.length + 1;
	return starts;
}

/**
 * Pretty JSON text (two spaces a level) as foldable lines. Only the line starts are found up
 * front; a line's parts are read when it is drawn, and the fold pairs on the first fold, so a
 * large body costs one scan before its first rows show.
 */
export class PrettyModel {
	readonly length: number;
	readonly #text: string;
	/** Where each line starts; one entry more, past the end of the text. */
	readonly #starts: Int32Array;
	#folds: { end: Int32Array; count: Int32Array } | null = null;

	/** `starts` are the text's `lineStarts`, when they were found elsewhere. */
	constructor(text: string, starts: Int32Array = lineStarts(text)) {
		this.#text = text;
		this.#starts = starts;
		this.length = starts.length - 1;
	}

	/** The line with its indentation. */
	text(i: number): string {
		return this.#text.slice(this.#starts[i]!, this.#starts[i + 1]! - 1);
	}

	#indent(i: number): number {
		const start = this.#starts[i]!;
		let at = start;
		while (this.#text.charCodeAt(at) === 0x20) at++;
		return at - start;
	}

	depth(i: number): number {
		return this.#indent(i) / 2;
	}

	/** Whether the line opens a block that folds. */
	opens(i: number): boolean {
		const end = this.#starts[i + 1]! - 2;
		return end >= this.#starts[i]! && OPENER(this.#text.charCodeAt(end));
	}

	/** The line's key, for fold labels. */
	key(i: number): string | null {
		const match = KEY.exec(this.text(i).trimStart());
		return match ? tokenValue(`"${match[1]}"`) : null;
	}

	/** Index of the line closing the block this line opens; null for lines that don't fold. */
	end(i: number): number | null {
		const end = this.#pairs().end[i]!;
		return end < 0 ? null : end;
	}

	/** How many direct children the block this line opens holds. */
	count(i: number): number {
		return this.#pairs().count[i]!;
	}

	/** The closing line of the block this line opens. */
	closer(i: number): string {
		const end = this.end(i);
		return end === null ? '' : this.text(end).trimStart();
	}

	#pairs(): { end: Int32Array; count: Int32Array } {
		if (this.#folds) return this.#folds;
		const end = new Int32Array(this.length).fill(-1);
		const count = new Int32Array(this.length);
		const stack: number[] = [];
		const depths: number[] = [];
		for (let i = 0; i < this.length; i++) {
			const indent = this.#indent(i);
			if (stack.length > 0 && CLOSER(this.#text.charCodeAt(this.#starts[i]! + indent))) {
				end[stack.pop()!] = i;
				depths.pop();
			} else if (stack.length > 0 && indent === depths.at(-1)! + 2) {
				count[stack.at(-1)!]! += 1;
			}
			if (this.opens(i)) {
				stack.push(i);
				depths.push(indent);
			}
		}
		this.#folds = { end, count };
		return this.#folds;
	}
}

/** Indexes of the lines shown while `folded` lines are collapsed. */
export function visibleLines(model: PrettyModel, folded: ReadonlySet<number>): number[] {
	const out: number[] = [];
	for (let i = 0; i < model.length; i++) {
		out.push(i);
		const end = folded.has(i) ? model.end(i) : null;
		if (end !== null) i = end;
	}
	return out;
}

/** Every foldable line below the top level. */
export function collapseAll(model: PrettyModel): number[] {
	const out: number[] = [];
	for (let i = 0; i < model.length; i++) if (model.opens(i) && model.depth(i) >= 1) out.push(i);
	return out;
}

/** The folded lines that hide `index`. */
export const foldsHiding = (model: PrettyModel, folded: ReadonlySet<number>, index: number) =>
	[...folded].filter((f) => f < index && (model.end(f) ?? -1) >= index);

export function foldedSummary(model: PrettyModel, i: number): string {
	const count = model.count(i);
	return ` … ${count} ${count === 1 ? 'item' : 'items'} ${model.closer(i)}`;
}

export interface Window {
	start: number;
	end: number;
	top: number;
	bottom: number;
}

export const VIRTUAL_ROWS = 400;
export const OVERSCAN = 20;
/** Plain rows may be thousands of characters long: twenty of them out of view cost more to lay out than those in view. */
export const PLAIN_OVERSCAN = 6;
/**
 * A pretty row is a component with its own tokens and fold button: twenty out of view each side
 * doubled what a body's first draw of its rows cost, and a scroll redraws the window anyway.
 */
export const MODEL_OVERSCAN = 8;

/** The rows a virtualised list draws, with the spacer heights above and below them. */
export function virtualWindow(total: number, rowHeight: number, scrollTop: number, viewport: number, overscan = OVERSCAN): Window {
	const first = Math.floor(scrollTop / rowHeight);
	const start = Math.max(0, first - overscan);
	const end = Math.min(total, first + Math.ceil(viewport / rowHeight) + overscan);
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

/**
 * What of a plain row is drawn while only its start can be in view: the first `room` units, and
 * how many more the row holds, to keep as blank width so that the list scrolls as far.
 */
export function rowHead(text: string, room: number): { text: string; rest: number } {
	if (text.length <= room) return { text, rest: 0 };
	// A cut between the halves of a pair would draw a broken character.
	const cut = /[\ud800-\udbff]/.test(text[room - 1]!) ? room - 1 : room;
	return { text: text.slice(0, cut), rest: text.length - cut };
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

/** How many rows a large body shows at most while it is parsed. */
export const FIRST_ROWS = 100;

const isSpace = (code: number) => code === 0x20 || code === 0x0a || code === 0x0d || code === 0x09;

/**
 * The first `limit` lines of JSON text laid out as the pretty model lays them out, read from the
 * text alone: what a large body shows while the whole of it is parsed. Strings and numbers stay
 * as they are written; text that stops being JSON ends the lines there.
 */
export function prettyHead(text: string, limit: number): string[] {
	const lines: string[] = [];
	const n = text.length;
	let line = '';
	let depth = 0;
	let i = 0;
	const skip = () => {
		while (i < n && isSpace(text.charCodeAt(i))) i++;
	};
	const next = (indent: number) => {
		lines.push(line);
		line = '  '.repeat(indent);
	};
	while (lines.length < limit) {
		skip();
		const from = i;
		const ch = text[i];
		if (ch === undefined) break;
		if (ch === '{' || ch === '[') {
			const close = ch === '{' ? '}' : ']';
			i++;
			skip();
			if (text[i] !== close) {
				line += ch;
				next(++depth);
				continue;
			}
			line += ch + close;
			i++;
		} else if (ch === '"') {
			let j = i + 1;
			while (j < n && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
			line += text.slice(i, j + 1);
			i = j + 1;
			skip();
			if (text[i] === ':') {
				line += ': ';
				i++;
				continue;
			}
		} else if ('}],:'.includes(ch)) {
			break;
		} else {
			let j = i;
			while (j < n && !isSpace(text.charCodeAt(j)) && !',:]}'.includes(text[j]!)) j++;
			line += text.slice(i, j);
			i = j;
		}
		// After a value: the blocks it closes, then a comma or the end.
		skip();
		while (depth > 0 && (text[i] === '}' || text[i] === ']')) {
			next(--depth);
			line += text[i++];
			skip();
		}
		if (text[i] === ',') {
			line += ',';
			i++;
			next(depth);
		}
		if (i === from) break;
	}
	if (line.trim() !== '' && lines.length < limit) lines.push(line);
	return lines;
}
