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

export function renderAnswer(answer: string): string {
	const parts: string[] = [];
	let at = 0;
	let code = false;
	// Positions, not slices of what is left: a long answer with many fences stays one pass.
	while (true) {
		const fence = answer.indexOf('```', at);
		const piece = answer.slice(at, fence < 0 ? answer.length : fence);
		parts.push(code ? `<pre><code>${escapeHtml(piece)}</code></pre>` : textPiece(piece));
		if (fence < 0) break;
		at = fence + 3;
		if (!code) while (at < answer.length && /\w/.test(answer[at]!)) at++;
		if (answer[at] === '\n') at++;
		code = !code;
	}
	return parts.join('');
}
