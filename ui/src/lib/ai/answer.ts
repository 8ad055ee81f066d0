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

// One step of the answer from `at`: the piece up to the next fence (or the end) and where the
// next piece starts, past the fence and, after an opening one, its info word and line break.
interface Step {
	html: string;
	next: number; // -1: the piece runs to the end
}

function step(answer: string, at: number, code: boolean): Step {
	const fence = answer.indexOf('```', at);
	const piece = answer.slice(at, fence < 0 ? answer.length : fence);
	const html = code ? `<pre><code>${escapeHtml(piece)}</code></pre>` : textPiece(piece);
	if (fence < 0) return { html, next: -1 };
	let next = fence + 3;
	if (!code) while (next < answer.length && /\w/.test(answer[next]!)) next++;
	if (answer[next] === '\n') next++;
	return { html, next };
}

function renderFrom(answer: string, at: number, code: boolean): string {
	const parts: string[] = [];
	// Positions, not slices of what is left: a long answer with many fences stays one pass.
	while (true) {
		const { html, next } = step(answer, at, code);
		parts.push(html);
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

/**
 * A streamed answer shown as it grows, each showing at a cost bounded by what arrived since the
 * last one rather than by the whole answer: the part that no later text can change is rendered
 * once into `blocks`, only the rest (`tail`) again. Joined, they are `renderAnswer` of the answer.
 */
export class AnswerView {
	blocks: string[] = [];
	tail = '';
	#seen = '';
	#settled = 0; // where the part rendered into blocks ends
	#code = false; // whether a code block is open there

	show(answer: string): { blocks: string[]; tail: string } {
		if (!answer.startsWith(this.#seen)) {
			this.blocks = [];
			this.#settled = 0;
			this.#code = false;
		}
		this.#seen = answer;
		const parts: string[] = [];
		while (true) {
			const { html, next } = step(answer, this.#settled, this.#code);
			// A fence (and an opening fence's info word) is known to be over only once text follows it.
			if (next >= 0 && next < answer.length) {
				parts.push(html);
				this.#settled = next;
				this.#code = !this.#code;
				continue;
			}
			if (!this.#code && next < 0) this.#settleLines(answer, parts);
			break;
		}
		if (parts.length > 0) this.blocks = [...this.blocks, parts.join('')];
		this.tail = renderFrom(answer, this.#settled, this.#code);
		return { blocks: this.blocks, tail: this.tail };
	}

	// Text lines before the last line break that ends a line outside a list: later text joins no
	// list or paragraph before it, and a fence still to come starts after it.
	#settleLines(answer: string, parts: string[]) {
		let cut = answer.lastIndexOf('\n');
		while (cut >= this.#settled) {
			const start = answer.lastIndexOf('\n', cut - 1) + 1;
			if (start < this.#settled || !listLine.test(answer.slice(start, cut))) break;
			cut = start - 1;
		}
		if (cut < this.#settled) return;
		parts.push(textPiece(answer.slice(this.#settled, cut + 1)));
		this.#settled = cut + 1;
	}
}
