// What the page keeps of a long event stream: the most recent events and raw text within a
// bound, with a count of what went, so a fast stream cannot grow the page without end.
import { formatSize, utf8Length } from '$lib/response/format';
import type { SseEvent } from './types';

/** The events a stream keeps at most; older ones are counted and let go. */
export const STREAM_EVENT_WINDOW = 2000;
/** The raw text a stream keeps when the send settings set no response size limit. */
export const STREAM_RAW_FALLBACK = 16 * 1024 * 1024;

/** The raw text kept for a response size limit (0 or less means none set). */
export const streamRawLimit = (maxResponseBytes: number | undefined | null) => (maxResponseBytes && maxResponseBytes > 0 ? maxResponseBytes : STREAM_RAW_FALLBACK);

export class StreamWindow {
	/** The events kept, oldest first; the first is event number `eventCount - events.length + 1`. */
	events: SseEvent[] = [];
	eventCount = 0;
	rawBytes = 0;
	#chunks: { text: string; bytes: number }[] = [];
	#keptBytes = 0;
	#eventBytes = 0;
	#eventSizes: number[] = [];
	#joined: string | null = null;

	constructor(
		readonly rawLimit: number,
		readonly eventLimit = STREAM_EVENT_WINDOW
	) {}

	get droppedEvents(): number {
		return this.eventCount - this.events.length;
	}
	get droppedBytes(): number {
		return this.rawBytes - this.#keptBytes;
	}

	/** The raw text kept, the most recent `rawLimit` bytes or fewer; joined once per change. */
	get raw(): string {
		this.#joined ??= this.#chunks.map((c) => c.text).join('');
		return this.#joined;
	}

	pushRaw(text: string): void {
		// The pieces stay apart, so that the oldest can go one by one.
		this.#joined = null;
		const bytes = utf8Length(text);
		this.rawBytes += bytes;
		this.#chunks.push({ text, bytes });
		this.#keptBytes += bytes;
		while (this.#keptBytes > this.rawLimit && this.#chunks.length > 1) this.#keptBytes -= this.#chunks.shift()!.bytes;
		const only = this.#chunks[0];
		if (only && this.#keptBytes > this.rawLimit) {
			// One piece larger than the bound keeps its end.
			const tail = only.text.slice(only.text.length - this.rawLimit);
			this.#chunks = [{ text: tail, bytes: utf8Length(tail) }];
			this.#keptBytes = this.#chunks[0]!.bytes;
		}
	}

	pushEvents(events: SseEvent[]): void {
		for (const event of events) {
			const size = event.data.length + (event.event?.length ?? 0) + (event.id?.length ?? 0);
			this.events.push(event);
			this.#eventSizes.push(size);
			this.#eventBytes += size;
			this.eventCount += 1;
		}
		let drop = 0;
		while (this.events.length - drop > this.eventLimit || (this.#eventBytes > this.rawLimit && this.events.length - drop > 1)) {
			this.#eventBytes -= this.#eventSizes[drop]!;
			drop += 1;
		}
		if (drop > 0) {
			this.events = this.events.slice(drop);
			this.#eventSizes = this.#eventSizes.slice(drop);
		}
	}
}

/** The sentence naming what a stream let go, or null when it kept everything. */
export function droppedText(events: number, bytes: number, kept: number): string | null {
	if (events === 0 && bytes === 0) return null;
	const parts: string[] = [];
	if (events > 0) parts.push(`${events === 1 ? 'the first event' : `the first ${events} events`} (${kept} kept)`);
	if (bytes > 0) parts.push(`the first ${formatSize(bytes)} of raw text`);
	return `Dropped ${parts.join(' and ')}: a long stream keeps only its most recent part.`;
}
