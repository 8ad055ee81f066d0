import { describe, expect, it } from 'vitest';
import { base64Length, bodySize, classifyBody, sizeGate } from './classify';
import { diffLines, withContext } from './diff';
import { findMatches, markHtml } from './find';
import { filterJson } from './jsonFilter';
import { parsePath, selectPath } from './path';
import { PrettyModel, collapseAll, colourJson, foldedSummary, plainRows, prettyHead, rowAt, rowHead, visibleLines, virtualWindow } from './pretty';
import { hexRows, htmlPreviewDocument, imageDataUrl } from './preview';
import { parseQuery } from './query';
import { settleBody } from './settle';
import { settleAway } from './settleAway';

describe('classifying a body', () => {
	it.each([
		['application/json; charset=utf-8', '{"a":1}', false, { mime: 'application/json', views: [], source: 'text', tooLarge: false }],
		['application/problem+json', '{"a":1}', false, { mime: 'application/problem+json', views: [], source: 'text', tooLarge: false }],
		['text/html', '<p>x</p>', false, { mime: 'text/html', views: ['html'], source: 'text', tooLarge: false }],
		['image/svg+xml', '<svg/>', false, { mime: 'image/svg+xml', views: ['image'], source: 'text', tooLarge: false }],
		['image/png', '\uFFFDPNG', false, { mime: 'image/png', views: [], source: 'text', tooLarge: true }],
		['application/octet-stream', 'abc', false, { mime: 'application/octet-stream', views: [], source: 'text', tooLarge: true }],
		['image/png', '\uFFFDPNG', true, { mime: 'image/png', views: ['image', 'hex', 'base64'], source: 'bytes', tooLarge: false }],
		['application/pdf', 'x', true, { mime: 'application/pdf', views: ['pdf', 'hex', 'base64'], source: 'bytes', tooLarge: false }],
		['', '', false, { mime: '', views: [], source: 'none', tooLarge: false }],
		['text/html', '\uFFFD', false, { mime: 'text/html', views: [], source: 'text', tooLarge: true }]
	])('%s %j (bytes %s)', (type, body, bytes, expected) => {
		expect(classifyBody(type, body, bytes)).toEqual(expected);
	});

	it('sizes bytes by their decoded length and text by UTF-8', () => {
		expect(base64Length('aGVsbG8=')).toBe(5);
		expect(base64Length('aGVs\nbG8h')).toBe(6);
		expect(bodySize('é€😀', null)).toBe(2 + 3 + 4);
		expect(bodySize('ignored', 'AAAA')).toBe(3);
	});

	it.each([
		[2_000_000, 'open'],
		[2_000_001, 'ask'],
		[32_000_000, 'ask'],
		[32_000_001, 'never']
	])('gates %i bytes as %s', (size, gate) => expect(sizeGate(size)).toBe(gate));
});

describe('the filter language', () => {
	it.each([
		['a OR', '`OR` needs an expression on both sides', 2],
		['OR a', '`OR` needs an expression on both sides', 0],
		['a AND', '`AND` needs an expression on both sides', 2],
		['(a', 'unclosed `(` — add a matching `)`', 0],
		['a)', '`)` with no matching `(`', 1],
		['()', '`()` is empty — put a term inside', 0],
		['"abc', 'unclosed double quote', 0],
		["x 'abc", 'unclosed single quote', 2],
		['a -', '`-` needs a term after it', 2],
		['!a', '`!` is only valid as `!=` — use `-` to negate', 0],
		['>= 3', '`>=` needs a path on its left (try `data.id >= 1`)', 0],
		['status >=', 'expected a value after `>=`', 7],
		['method:', '`method:` needs a value after the colon', 0]
	])('%j fails with %s', (text, message, offset) => {
		const result = parseQuery(text);
		expect(result.ok).toBe(false);
		if (!result.ok) {
			expect(result.error.message).toBe(message);
			expect(result.error.offset).toBe(offset);
		}
	});

	it('parses terms, negation, AND, OR and groups', () => {
		const result = parseQuery('method:POST status:5xx -source:mcp OR (data.id >= 400 "two words")');
		expect(result.ok).toBe(true);
		if (!result.ok) return;
		expect(result.query).toMatchObject({
			kind: 'or',
			items: [
				{
					kind: 'and',
					items: [
						{ kind: 'facet', name: 'method', value: 'POST' },
						{ kind: 'facet', name: 'status', value: '5xx' },
						{ kind: 'not', term: { kind: 'facet', name: 'source', value: 'mcp' } }
					]
				},
				{
					kind: 'and',
					items: [
						{ kind: 'path', path: 'data.id', op: '>=', value: '400' },
						{ kind: 'text', text: 'two words' }
					]
				}
			]
		});
	});

	it('takes a quoted value right after a facet colon, and reads words as text or paths', () => {
		expect(parseQuery('name:"Alice B"')).toMatchObject({ ok: true, query: { kind: 'facet', name: 'name', value: 'Alice B' } });
		expect(parseQuery('hello')).toMatchObject({ ok: true, query: { kind: 'text', text: 'hello' } });
		expect(parseQuery('..id')).toMatchObject({ ok: true, query: { kind: 'path', path: '..id' } });
		expect(parseQuery("a['x y']")).toMatchObject({ ok: true, query: { kind: 'path', path: "a['x y']" } });
		expect(parseQuery('   ')).toEqual({ ok: true, query: null });
	});
});

describe('paths', () => {
	it.each([
		['a..', '`..` needs a field name after it (try `..id`)'],
		['a.', '`.` needs a field name after it'],
		['a[1', 'unclosed `[` — add a matching `]`'],
		['a[-1]', "negative indexes aren't supported — count from the start"],
		['a[]', '`[]` needs a number, `*`, or a quoted key'],
		['a[x]', '`[x]` must be a number, `*`, or a quoted key'],
		['a]', 'unexpected `]` in a path'],
		['', 'empty path']
	])('%j fails with %s', (text, message) => expect(parsePath(text)).toEqual({ ok: false, message }));

	const doc = { data: { items: [{ id: 1, tags: { id: 9 } }, { id: 2 }] }, 'a b': true };
	it.each([
		['data.items[*].id', [1, 2]],
		['$.data.items[1].id', [2]],
		['..id', [1, 9, 2]],
		["['a b']", [true]],
		['data.*', [doc.data.items]],
		['data.missing', []]
	])('%s selects %j', (path, values) => {
		const parsed = parsePath(path);
		expect(parsed.ok).toBe(true);
		if (parsed.ok) expect(selectPath(doc, parsed.segments).map((s) => s.value)).toEqual(values);
	});
});

describe('filtering a JSON body', () => {
	const filter = (value: unknown, text: string) => {
		const parsed = parseQuery(text);
		if (!parsed.ok) throw new Error(parsed.error.message);
		return filterJson(value, parsed.query);
	};
	const users = [
		{ name: 'Bob', status: 200 },
		{ name: 'Alice', status: 500 },
		{ name: 'Carol', status: 201 }
	];

	it('keeps an array’s length with nulls in place of dropped elements', () => {
		expect(filter(users, '[*].status >= 400')).toMatchObject({ value: [null, { status: 500 }, null], count: 1 });
		expect(filter(users, '[*].name ~ ali').value).toEqual([null, { name: 'Alice' }, null]);
		expect(filter({ name: 'Alice', id: 1 }, 'name ~ ali').value).toEqual({ name: 'Alice' });
	});

	it('compares numbers numerically and texts ignoring case', () => {
		expect(filter({ n: '10' }, 'n > 9').count).toBe(1);
		expect(filter({ s: 'ABC' }, 's = abc').count).toBe(1);
		expect(filter({ o: { x: 1 } }, 'o != 1').count).toBe(1);
		expect(filter({ o: { x: 1 } }, 'o = 1').count).toBe(0);
	});

	it('matches text terms against keys and scalars, and combines with - and OR', () => {
		expect(filter({ token: 'x', other: 'y' }, 'token').value).toEqual({ token: 'x' });
		expect(filter({ a: 'keep', b: 'drop' }, 'a -drop').value).toEqual({ a: 'keep' });
		expect(filter({ a: 1, b: 2, c: 3 }, 'a = 1 OR c = 3').value).toEqual({ a: 1, c: 3 });
	});

	it('answers nothing when nothing matches, and facet terms never hold', () => {
		expect(filter(users, 'zzz')).toEqual({ value: undefined, count: 0, paths: [] });
		expect(filter(users, 'status:200').value).toBeUndefined();
	});

	it('keeps a body’s own __proto__ key as a key', () => {
		const body = JSON.parse('{"__proto__":{"role":"admin"},"name":"Alice"}');
		expect(JSON.stringify(filter(body, 'admin').value)).toBe('{"__proto__":{"role":"admin"}}');
		expect(({} as Record<string, unknown>).role).toBeUndefined();
	});
});

describe('the pretty line model', () => {
	const lines = new PrettyModel(JSON.stringify({ a: { b: [1, 2] }, c: 'x', d: {} }, null, 2));

	it('pairs openers with closers and counts direct children', () => {
		expect(Array.from({ length: lines.length }, (_, i) => [lines.text(i).trim(), lines.end(i), lines.count(i)])).toEqual([
			['{', 9, 3],
			['"a": {', 6, 1],
			['"b": [', 5, 2],
			['1,', null, 0],
			['2', null, 0],
			[']', null, 0],
			['},', null, 0],
			['"c": "x",', null, 0],
			['"d": {}', null, 0],
			['}', null, 0]
		]);
		expect(foldedSummary(lines, 2)).toBe(' … 2 items ]');
		expect([lines.key(2), lines.depth(2), lines.opens(2), lines.opens(8)]).toEqual(['b', 2, true, false]);
	});

	it('hides folded blocks and collapses everything below the top level', () => {
		expect(visibleLines(lines, new Set([1]))).toEqual([0, 1, 7, 8, 9]);
		expect(collapseAll(lines)).toEqual([1, 2]);
	});

	it.each([
		['nested blocks, empty ones and scalars', { a: { b: [1, -2.5e-7, true, null] }, c: 'x', d: {}, e: [], f: [{}, []] }],
		['quotes, escapes and brackets inside strings', { 'k"{': 'v\\"]', '': ['}', ',', ':', '\n\t'] }],
		['rows of records', Array.from({ length: 30 }, (_, i) => ({ id: i, tags: ['a', 'b'], more: { on: i % 2 === 0 } }))],
		['a scalar', 'only']
	])('lays out the head of %s as the model does', (_name, value) => {
		const text = JSON.stringify(value, null, 2);
		const lines = text.split('\n');
		for (const written of [JSON.stringify(value), text]) {
			expect(prettyHead(written, 12)).toEqual(lines.slice(0, 12));
			expect(prettyHead(written, 10_000)).toEqual(lines);
		}
	});

	it('stops the head where the text stops being JSON', () => {
		expect(prettyHead('{"a": 1, } }', 10)).toEqual(['{', '  "a": 1,']);
		expect(prettyHead('', 10)).toEqual([]);
	});

	it('colours keys, strings, literals and numbers after escaping', () => {
		const html = colourJson(JSON.stringify({ '<k>': ['<v>', true, 1.5] }, null, 2));
		expect(html).toContain('<span class="json-key" data-json>&quot;&lt;k&gt;&quot;</span>:');
		expect(html).toContain('<span class="json-string" data-json>&quot;&lt;v&gt;&quot;</span>');
		expect(html).toContain('<span class="json-literal" data-json>true</span>');
		expect(html).toContain('<span class="json-number" data-json>1.5</span>');
	});

	it.each([
		['an object', '{"a":{"b":[1,2]},"c":"x"}', true],
		['a scalar', '"only"', true],
		['text', 'plain words', false],
		['broken JSON', '{"a": 1, } }', false]
	])('settles %s into what parsing it here would show', async (_name, body, json) => {
		const pretty = json ? JSON.stringify(JSON.parse(body), null, 2) : null;
		const settled = settleBody(body);
		expect([settled.json, settled.pretty]).toEqual([json, pretty]);
		if (pretty !== null) {
			const model = new PrettyModel(pretty, settled.starts!);
			expect(Array.from({ length: model.length }, (_, i) => model.text(i))).toEqual(pretty.split('\n'));
		}
		// Without a worker the same is made on the page.
		expect(await settleAway(body)).toEqual(settled);
	});

	it('draws a window of rows with overscan and spacers', () => {
		expect(virtualWindow(1000, 20, 2000, 600)).toEqual({ start: 80, end: 150, top: 1600, bottom: 17000 });
	});
});

describe('find in response', () => {
	it('finds non-overlapping matches, case-insensitively unless asked', () => {
		expect(findMatches(['aaaa', 'xAa'], 'aa', false).matches).toEqual([
			{ line: 0, start: 0, end: 2 },
			{ line: 0, start: 2, end: 4 },
			{ line: 1, start: 1, end: 3 }
		]);
		expect(findMatches(['aaaa', 'xAa'], 'Aa', true).matches).toEqual([{ line: 1, start: 1, end: 3 }]);
		expect(findMatches(['a'.repeat(10)], 'a', false, 4)).toMatchObject({ capped: true });
		const huge = `${'x'.repeat(4_000_000)}NeedLE`;
		expect(findMatches([huge], 'needle', false).matches).toEqual([{ line: 0, start: 4_000_000, end: 4_000_006 }]);
		expect(findMatches([huge], 'needle', true).matches).toEqual([]);
	});

	it('compares a query whose lower-case form changes length unchanged', () => {
		// "İ" lower-cases to two code units.
		expect(findMatches(['xİy', 'xi̇y'], 'İ', false).matches).toEqual([{ line: 0, start: 1, end: 2 }]);
	});

	it('marks matched characters without breaking tags or entities', () => {
		expect(markHtml('<b>a&amp;b</b>c', [{ start: 1, end: 4, active: true }])).toBe(
			'<b>a<mark class="find-active" data-active>&amp;b</mark></b><mark class="find-active" data-active>c</mark>'
		);
	});
});

describe('the diff', () => {
	it('finds JSON that differs only in key order identical', () => {
		const diff = diffLines('{"a":1,"b":[1,2]}', '{"b":[1,2],"a":1}');
		expect([diff.added, diff.removed]).toEqual([0, 0]);
	});

	it('sees a change under a body’s own __proto__ key', () => {
		const diff = diffLines('{"__proto__":{"role":"user"}}', '{"__proto__":{"role":"admin"}}');
		expect([diff.added, diff.removed]).toEqual([1, 1]);
	});

	it('aligns changed lines and folds distant unchanged ones into gaps', () => {
		const left = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'].join('\n');
		const right = ['a', 'b', 'c', 'd', 'E', 'f', 'g', 'h', 'i', 'j'].join('\n');
		const diff = diffLines(left, right);
		expect([diff.added, diff.removed]).toEqual([2, 1]);
		const items = withContext(diff.rows);
		expect(items[0]).toEqual({ kind: 'gap', count: 1 });
		expect(items.flatMap((i) => (i.kind === 'gap' ? [] : [`${i.kind}:${i.text}`]))).toEqual([
			'same:b',
			'same:c',
			'same:d',
			'del:e',
			'add:E',
			'same:f',
			'same:g',
			'same:h',
			'same:i',
			'add:j'
		]);
	});

	it('shows a region too large to align as one replaced block', () => {
		const left = Array.from({ length: 2100 }, (_, i) => `l${i}`).join('\n');
		const right = Array.from({ length: 2100 }, (_, i) => `r${i}`).join('\n');
		const diff = diffLines(left, right);
		expect(diff.unaligned).toEqual([2100, 2100]);
		expect(diff.rows.slice(2099, 2101).map((r) => r.kind)).toEqual(['del', 'add']);
	});
});

describe('previews', () => {
	it.each([
		['<html><head><title>t</title></head></html>', '<meta'],
		['<HTML lang="en"><body>x</body></HTML>', '<meta'],
		['<p>bare</p>', '<meta'],
		['<!--<head>--><html><head></head></html>', '<meta'],
		['<title><head></title>', '<meta'],
		['<html data-x="<head>"><head></head></html>', '<meta'],
		['<!DOCTYPE html><html><head></head></html>', '<!DOCTYPE html><meta'],
		// A doctype ends at its first ">", even inside quotes, for the parser as for this.
		['\uFEFF <!doctype html "<head>"><p>x</p>', '\uFEFF <!doctype html "<head><meta'],
		['<!-- c --><!DOCTYPE html><p>x</p>', '<meta']
	])('puts the blocking policy first, after a leading doctype only: %s', (body, start) => {
		const { doc } = htmlPreviewDocument(body, true);
		expect(doc.startsWith(start)).toBe(true);
		expect(doc).toContain("default-src 'none'");
		expect(htmlPreviewDocument(body, false).doc).toBe(body);
	});

	it.each([
		'<link rel="preconnect" href="http://127.0.0.1:9/">',
		'<LINK REL=dns-prefetch HREF=//beacon.example>',
		'<link/rel=prefetch href="http://127.0.0.1:9/p">',
		"<link rel='preload' as='image' title='a>b' href='http://127.0.0.1:9/i.png'>",
		'<link rel="modulepreload stylesheet" href="http://127.0.0.1:9/m.js"',
		'<link\trel=prerender href=http://127.0.0.1:9/r>',
		'<li<link rel=x>nk rel=preconnect href="http://127.0.0.1:9/">'
	])('takes every link element out of a blocked preview: %s', (link) => {
		const body = `<html><head>${link}</head><body><p>kept</p></body></html>`;
		const { doc } = htmlPreviewDocument(body, true);
		expect(doc).not.toMatch(/<link/i);
		expect(doc).toContain('<p>kept</p>');
		expect(htmlPreviewDocument(body, false).doc).toBe(body);
	});

	it('keeps text that only looks like a link', () => {
		const body = '<p>&lt;link rel=preconnect&gt; <linked>x</linked> <a href="#">link</a></p>';
		expect(htmlPreviewDocument(body, true).doc.endsWith(body)).toBe(true);
	});

	it('cuts the previewed document at 2,000,000 characters', () => {
		const { doc, truncated } = htmlPreviewDocument('x'.repeat(2_000_005), false);
		expect([doc.length, truncated]).toEqual([2_000_000, true]);
	});

	it('writes hex rows with offsets, a middle gap and printable characters', () => {
		const bytes = new Uint8Array([...'ABCDEFGHIJKLMNOP'].map((c) => c.charCodeAt(0)).concat([0, 255]));
		expect(hexRows(bytes, 16 * 1024)).toEqual([
			'00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50 ABCDEFGHIJKLMNOP',
			'00000010  00 ff                                            ..'
		]);
	});

	it('uses a generic type for image data URLs whose type is malformed', () => {
		expect(imageDataUrl('image/png', 'AA\nAA')).toBe('data:image/png;base64,AAAA');
		expect(imageDataUrl('image png', 'AA')).toBe('data:application/octet-stream;base64,AA');
	});
});

describe('plain rows', () => {
	it('splits lines, cuts long ones and finds the row of an offset', () => {
		const rows = plainRows('ab\n\ncdefg', 2);
		expect(rows).toEqual([
			{ text: 'ab', start: 0 },
			{ text: '', start: 3 },
			{ text: 'cd', start: 4 },
			{ text: 'ef', start: 6 },
			{ text: 'g', start: 8 }
		]);
		expect([rowAt(rows, 0), rowAt(rows, 3), rowAt(rows, 7), rowAt(rows, 8)]).toEqual([0, 1, 3, 4]);
	});

	it.each([
		['a row that fits whole', 'abc', 3, { text: 'abc', rest: 0 }],
		['a longer row to its room, the rest as width', 'abcdef', 4, { text: 'abcd', rest: 2 }],
		['never between the halves of a pair', 'ab\u{1F600}cd', 3, { text: 'ab', rest: 4 }]
	])('draws %s', (_, text, room, head) => {
		expect(rowHead(text, room)).toEqual(head);
	});
});
