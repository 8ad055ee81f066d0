// The model's answer as HTML: a small Markdown subset. Every character of the answer is escaped
// before any markup is built, so no markup of the answer reaches the page and no link is live.

const escapeHtml = (text: string) =>
	text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// Runs on text that is already escaped: backticks and asterisks survive escaping unchanged.
function inline(text: string): string {
	return text
		.replace(/`([^`]+)`/g, '<code>$1</code>')
		.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
		.replace(/(^|[\s(])\*([^\s*][^*]*)\*/g, '$1<em>$2</em>');
}

function textPiece(text: string): string {
	let out = '';
	let list: 'ul' | 'ol' | null = null;
	const close = () => {
		if (list) out += `</${list}>`;
		list = null;
	};
	const item = (kind: 'ul' | 'ol', content: string) => {
		if (list !== kind) {
			close();
			out += `<${kind}>`;
			list = kind;
		}
		out += `<li>${inline(content)}</li>`;
	};
	for (const raw of text.split('\n')) {
		const line = escapeHtml(raw);
		let match: RegExpMatchArray | null;
		if ((match = line.match(/^\s*[-*]\s+(.*)$/))) item('ul', match[1]!);
		else if ((match = line.match(/^\s*\d+\.\s+(.*)$/))) item('ol', match[1]!);
		else if ((match = line.match(/^(#{1,3})\s+(.*)$/))) {
			close();
			const level = match[1]!.length + 3;
			out += `<h${level}>${inline(match[2]!)}</h${level}>`;
		} else if (line.trim() === '') close();
		else {
			close();
			out += `<p>${inline(line)}</p>`;
		}
	}
	close();
	return out;
}

// One step of the answer from `at`: where the next fence starts (-1: none follows, the piece runs
// to the end) and where the next piece starts, past the fence and, after an opening one, its info
// word and line break.
interface Step {
	fence: number;
	next: number; // -1: the piece runs to the end
}

// An info word longer than this is not one; it also bounds how far a fence reaches.
const INFO_WORD_LIMIT = 256;

function step(answer: string, at: number, code: boolean): Step {
	const fence = answer.indexOf('```', at);
	if (fence < 0) return { fence, next: -1 };
	let next = fence + 3;
	if (!code) while (next < answer.length && next < fence + 3 + INFO_WORD_LIMIT && /\w/.test(answer[next]!)) next++;
	if (answer[next] === '\n') next++;
	return { fence, next };
}

const piece = (text: string, code: boolean) => (code ? `<pre><code>${escapeHtml(text)}</code></pre>` : textPiece(text));

function renderFrom(answer: string, at: number, code: boolean): string {
	const parts: string[] = [];
	// Positions, not slices of what is left: a long answer with many fences stays one pass.
	while (true) {
		const { fence, next } = step(answer, at, code);
		parts.push(piece(answer.slice(at, fence < 0 ? answer.length : fence), code));
		if (next < 0) break;
		at = next;
		code = !code;
	}
	return parts.join('');
}

export function renderAnswer(answer: string): string {
	return renderFrom(answer, 0, false);
}

const listLine = /^\s*(?:[-*]\s|\d+\.\s)/;

/** Answer text one showing renders at most: an answer that came faster is shown over frames. */
export const SHOW_BUDGET = 256 * 1024;
/**
 * Answer text in one part at most, and left to render again at each showing at most: only the
 * parts in view are laid out. A code block, a list or a line that runs on past it is cut there, so
 * its rest continues in a part of its own: the words stay the same, the markup is split.
 */
export const PART_LIMIT = 16 * 1024;

export interface AnswerShown {
	blocks: string[];
	tail: string;
	behind: boolean;
	restarts: number;
}

/**
 * A streamed answer shown as it grows, each showing at a cost bounded by what arrived since the
 * last one rather than by the whole answer: the part that no later text can change is rendered
 * once into `blocks`, only the rest (`tail`) again. Joined, they are `renderAnswer` of the answer
 * while no code block, list or line runs on past `PART_LIMIT`. A showing renders at most
 * `SHOW_BUDGET` of new text; while more is waiting it is `behind`, shows no tail and should be
 * shown again at the next frame.
 */
export class AnswerView {
	blocks: string[] = [];
	tail = '';
	behind = false;
	/** Counts the times the view started again on an answer that does not continue the last. */
	restarts = 0;
	#seen = '';
	#settled = 0; // where the part rendered into blocks ends
	#code = false; // whether a code block is open there
	#part: string[] = []; // the HTML of the part being filled, and the text it holds
	#partSize = 0;

	show(answer: string): AnswerShown {
		if (answer !== this.#seen) {
			if (!answer.startsWith(this.#seen)) {
				this.restarts++;
				this.blocks = [];
				this.#part = [];
				this.#partSize = 0;
				this.#settled = 0;
				this.#code = false;
			}
			this.#seen = answer;
		}
		const end = Math.min(answer.length, this.#settled + SHOW_BUDGET);
		const text = end < answer.length ? answer.slice(0, end) : answer;
		let limit = text.length; // a fence still to be confirmed starts here
		while (true) {
			const { fence, next } = step(text, this.#settled, this.#code);
			// A fence (and an opening fence's info word) is known to be over only once text follows it.
			if (next >= 0 && next < text.length) {
				this.#settle(text, fence);
				this.#settled = next;
				this.#code = !this.#code;
				continue;
			}
			if (fence >= 0) limit = fence;
			else if (!this.#code) this.#settleLines(text);
			break;
		}
		while (limit - this.#settled > PART_LIMIT) this.#settle(text, cutBefore(text, this.#settled, limit, this.#code));
		this.#endPart();
		this.behind = end < answer.length;
		this.tail = this.behind ? '' : renderFrom(answer, this.#settled, this.#code);
		return { blocks: this.blocks, tail: this.tail, behind: this.behind, restarts: this.restarts };
	}

	// Text lines before the last line break that ends a line outside a list: later text joins no
	// list or paragraph before it, and a fence still to come starts after it.
	#settleLines(answer: string) {
		let cut = answer.lastIndexOf('\n');
		while (cut >= this.#settled) {
			const start = answer.lastIndexOf('\n', cut - 1) + 1;
			if (start < this.#settled || !listLine.test(answer.slice(start, cut))) break;
			cut = start - 1;
		}
		if (cut >= this.#settled) this.#settle(answer, cut + 1);
	}

	// Renders the text from where the settled part ends up to `to` into parts.
	#settle(text: string, to: number) {
		let from = this.#settled;
		while (from < to) {
			const cut = to - from > PART_LIMIT ? cutBefore(text, from, from + PART_LIMIT, this.#code) : to;
			if (this.#partSize + cut - from > PART_LIMIT) this.#endPart();
			this.#part.push(piece(text.slice(from, cut), this.#code));
			this.#partSize += cut - from;
			from = cut;
		}
		this.#settled = to;
	}

	#endPart() {
		if (this.#part.length === 0) return;
		this.blocks = [...this.blocks, this.#part.join('')];
		this.#part = [];
		this.#partSize = 0;
	}
}

// Where to cut a run of the answer between `from` and `limit`: after its last line break, else
// (outside code) after a line's last space, else at `limit`, short of a fence or a character that
// the end of what has arrived could cut in two.
function cutBefore(text: string, from: number, limit: number, code: boolean): number {
	let cut = text.lastIndexOf('\n', limit - 1) + 1;
	if (cut <= from && !code) cut = text.lastIndexOf(' ', limit - 1) + 1;
	if (cut > from) return cut;
	cut = limit;
	if (limit === text.length) while (cut > from + 1 && text[cut - 1] === '`') cut--;
	const last = text.charCodeAt(cut - 1);
	if (last >= 0xd800 && last < 0xdc00 && cut > from + 1) cut--;
	return cut;
}
