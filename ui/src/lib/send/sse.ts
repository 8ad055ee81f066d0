// Server-sent events from a text stream that arrives in arbitrary pieces.
import type { SseEvent } from './types';

export class SseParser {
	#buffer = '';
	// A CR at a chunk's end may be the first half of a CRLF.
	#pendingCr = false;

	/** The events that this chunk completes; text after the last blank line waits for more. */
	push(chunk: string): SseEvent[] {
		let text = (this.#pendingCr ? '\r' : '') + chunk;
		this.#pendingCr = text.endsWith('\r');
		if (this.#pendingCr) text = text.slice(0, -1);
		this.#buffer += text.replace(/\r\n?/g, '\n');
		const events: SseEvent[] = [];
		let end: number;
		while ((end = this.#buffer.indexOf('\n\n')) !== -1) {
			const block = this.#buffer.slice(0, end);
			this.#buffer = this.#buffer.slice(end + 2);
			const event = parseBlock(block);
			if (event) events.push(event);
		}
		return events;
	}
}

function parseBlock(block: string): SseEvent | null {
	const data: string[] = [];
	let event: string | null = null;
	let id: string | null = null;
	for (const line of block.split('\n')) {
		if (line === '' || line.startsWith(':')) continue;
		const colon = line.indexOf(':');
		const field = colon === -1 ? line : line.slice(0, colon);
		let value = colon === -1 ? '' : line.slice(colon + 1);
		if (value.startsWith(' ')) value = value.slice(1);
		if (field === 'data') data.push(value);
		else if (field === 'event') event = value;
		else if (field === 'id') id = value;
	}
	if (data.length === 0 && event === null && id === null) return null;
	return { event, id, data: data.join('\n') };
}
