import { describe, expect, it } from 'vitest';
import { queryOf, withUrlQuery } from './urlQuery';

describe("the URL's query as the Params table shows it", () => {
	it('reads the query string, decoded, before any fragment', () => {
		const cases: [string, Record<string, string>][] = [
			['https://api.test/items', {}],
			['https://api.test/items?', {}],
			['https://api.test/items?x=1&y=two%20words#top', { x: '1', y: 'two words' }],
			['{{base}}/items?q={{term}}&flag&&a=1&a=2', { q: '{{term}}', flag: '', a: '2' }],
			// a '+' is kept as typed; a broken escape is shown as it is
			['/s?q=a+b&bad=%E0%A4', { q: 'a+b', bad: '%E0%A4' }],
			['/s?=orphan&k=v=w', { k: 'v=w' }]
		];
		for (const [url, query] of cases) expect(queryOf(url), url).toEqual(query);
	});

	it('writes the rows back, keeping untouched pairs as typed and the fragment', () => {
		const cases: [string, Record<string, string>, string][] = [
			['https://api.test/items', { x: '1' }, 'https://api.test/items?x=1'],
			['https://api.test/items?x=1#top', { x: '1', y: 'a b&c' }, 'https://api.test/items?x=1&y=a%20b%26c#top'],
			['https://api.test/items?x=1&y=2', { y: '2' }, 'https://api.test/items?y=2'],
			['https://api.test/items?x=1', {}, 'https://api.test/items'],
			['/s?q=a+b&n=%41', { q: 'a+b', n: 'A', m: '{{id}}' }, '/s?q=a+b&n=%41&m={{id}}'],
			['/s?x=1', { x: '2', '': 'ignored' }, '/s?x=2']
		];
		for (const [url, query, written] of cases) {
			expect(withUrlQuery(url, query), url).toBe(written);
			expect(queryOf(written), written).toEqual(Object.fromEntries(Object.entries(query).filter(([n]) => n !== '')));
		}
	});
});
