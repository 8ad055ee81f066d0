import { describe, expect, it } from 'vitest';
import { mergeEdits } from './merge';
import type { Request } from './request';

const base: Request = { name: 'Get', method: 'GET', url: 'http://a', headers: { Accept: 'json', 'X-Old': '1' } };

describe('keeping both edits', () => {
	it.each<[string, Partial<Request>, Partial<Request>, Partial<Request> | null]>([
		['different fields', { url: 'http://mine' }, { method: 'POST' }, { url: 'http://mine', method: 'POST' }],
		['different headers', { headers: { Accept: 'json', 'X-Old': '1', 'X-Mine': '1' } }, { headers: { Accept: 'xml', 'X-Old': '1' } }, { headers: { Accept: 'xml', 'X-Old': '1', 'X-Mine': '1' } }],
		['a header the file removed', { url: 'http://mine' }, { headers: { Accept: 'json' } }, { url: 'http://mine', headers: { Accept: 'json' } }],
		['the same change on both sides', { url: 'http://same' }, { url: 'http://same' }, { url: 'http://same' }],
		['the same field', { url: 'http://mine' }, { url: 'http://theirs' }, null],
		['the same header', { headers: { Accept: 'a', 'X-Old': '1' } }, { headers: { Accept: 'b', 'X-Old': '1' } }, null],
		['a header one removed and the other changed', { headers: { Accept: 'json' } }, { headers: { Accept: 'json', 'X-Old': '2' } }, null]
	])('%s', (_name, mine, theirs, merged) => {
		expect(mergeEdits(base, { ...base, ...mine }, { ...base, ...theirs })).toEqual(merged && { ...base, ...merged });
	});
});
