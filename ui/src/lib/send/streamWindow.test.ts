import { describe, expect, it } from 'vitest';
import { streamDropOf } from '$lib/history/runFilter';
import { noteStreamDrop } from './history';
import { droppedText, STREAM_RAW_FALLBACK, StreamWindow, streamRawLimit } from './streamWindow';

const event = (n: number, data = `{"n":${n}}`) => ({ event: null, id: String(n), data });

describe('the part of a stream the page keeps', () => {
	it('keeps the most recent events and counts the ones let go', () => {
		const kept = new StreamWindow(1 << 20, 3);
		kept.pushEvents([1, 2].map((n) => event(n)));
		kept.pushEvents([3, 4, 5].map((n) => event(n)));
		expect([kept.events.map((e) => e.id), kept.eventCount, kept.droppedEvents]).toEqual([['3', '4', '5'], 5, 2]);
		// Events larger together than the bound go too, but the newest one always stays.
		const small = new StreamWindow(10, 100);
		small.pushEvents([event(1, 'aaaa'), event(2, 'bbbb'), event(3, 'cccccccccccccccc')]);
		expect(small.events.map((e) => e.id)).toEqual(['3']);
	});

	it('keeps the end of the raw text within its bound, counting bytes as UTF-8', () => {
		const cases: { limit: number; chunks: string[]; raw: string; dropped: number }[] = [
			{ limit: 10, chunks: ['abc', 'def'], raw: 'abcdef', dropped: 0 },
			{ limit: 6, chunks: ['abc', 'def', 'gh'], raw: 'defgh', dropped: 3 },
			// one piece over the bound keeps its last characters
			{ limit: 4, chunks: ['abcdefgh'], raw: 'efgh', dropped: 4 },
			{ limit: 4, chunks: ['é', 'abcd'], raw: 'abcd', dropped: 2 }
		];
		for (const c of cases) {
			const kept = new StreamWindow(c.limit);
			// Read between pieces, as the view does.
			for (const chunk of c.chunks) void (kept.pushRaw(chunk), kept.raw);
			expect([kept.raw, kept.droppedBytes], c.chunks.join('|')).toEqual([c.raw, c.dropped]);
			expect(kept.rawBytes).toBe(c.chunks.reduce((n, t) => n + new TextEncoder().encode(t).length, 0));
		}
	});

	it('takes the send settings\' response size limit, or 16 MiB when that is off', () => {
		expect([streamRawLimit(1000), streamRawLimit(0), streamRawLimit(undefined)]).toEqual([1000, STREAM_RAW_FALLBACK, STREAM_RAW_FALLBACK]);
		expect(STREAM_RAW_FALLBACK).toBe(16 * 1024 * 1024);
	});

	it('says what was dropped, and nothing when all was kept', () => {
		expect(droppedText(0, 0, 5)).toBeNull();
		expect(droppedText(3, 0, 2000)).toBe('Dropped the first 3 events (2000 kept): a long stream keeps only its most recent part.');
		expect(droppedText(1, 2048, 1)).toBe('Dropped the first event (1 kept) and the first 2.0 kB of raw text: a long stream keeps only its most recent part.');
	});

	it("records what was let go in the history row's source detail, beside the source's own", () => {
		const kept = new StreamWindow(100, 2);
		kept.pushRaw('0123456789'.repeat(11));
		kept.pushEvents([1, 2, 3].map((n) => event(n)));
		const cases: { given: unknown; detail: Record<string, unknown> }[] = [
			{ given: undefined, detail: {} },
			{ given: { totalOnly: true }, detail: { totalOnly: true } }
		];
		for (const c of cases) {
			const details: { sourceDetail?: unknown } = c.given === undefined ? {} : { sourceDetail: c.given };
			noteStreamDrop(details, kept);
			const { streamDropped, ...own } = details.sourceDetail as Record<string, unknown>;
			expect(own).toEqual(c.detail);
			// The row keeps the detail as JSON text; the history view reads it back.
			expect(streamDropOf(JSON.stringify(details.sourceDetail))).toEqual(streamDropped);
			expect(streamDropped).toEqual({ events: 1, bytes: 10, kept: 2 });
		}
		const whole = new StreamWindow(100);
		whole.pushRaw('abc');
		const details: { sourceDetail?: unknown } = {};
		noteStreamDrop(details, whole);
		expect(details.sourceDetail).toBeUndefined();
		expect([null, '', '{"totalOnly":true}', '{"streamDropped":3}', 'not json'].map(streamDropOf)).toEqual([null, null, null, null, null]);
	});
});
