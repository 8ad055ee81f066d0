import { describe, expect, it } from 'vitest';
import { AnswerView, PART_LIMIT, SHOW_BUDGET, renderAnswer } from './answer';
import { draftedToRequest, type DraftedRequest } from './draft';
import { openApiSubset } from './subset';
import { fillBody } from './autofill';

describe('renderAnswer', () => {
	it.each<[string, string]>([
		['plain', '<p>plain</p>'],
		['<script>alert("x")</script> & more', '<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more</p>'],
		['[link](http://evil.test) <a href="x">a</a>', '<p>[link](http://evil.test) &lt;a href=&quot;x&quot;&gt;a&lt;/a&gt;</p>'],
		['- one\n* two\n\n1. first\n2. second', '<ul><li>one</li><li>two</li></ul><ol><li>first</li><li>second</li></ol>'],
		['- a\ntext', '<ul><li>a</li></ul><p>text</p>'],
		['# One\n## Two\n### Three\n#### Four', '<h4>One</h4><h5>Two</h5><h6>Three</h6><p>#### Four</p>'],
		['Use `GET /users` and **bold** and *em*', '<p>Use <code>GET /users</code> and <strong>bold</strong> and <em>em</em></p>'],
		['a*b* (*c*) * d*', '<p>a*b* (<em>c</em>) * d*</p>'],
		['before\n```json\n{"a": "<b>"}\n```\nafter\n- item', '<p>before</p><pre><code>{&quot;a&quot;: &quot;&lt;b&gt;&quot;}\n</code></pre><p>after</p><ul><li>item</li></ul>'],
		['x\n```\nopen <i>', '<p>x</p><pre><code>open &lt;i&gt;</code></pre>'],
		['', '']
	])('%j', (answer, html) => {
		expect(renderAnswer(answer)).toBe(html);
	});
});

// Shown as it streams, the answer is the same HTML at every step as rendered whole, whatever
// the deltas cut through: fences, info words, list runs, escapes.
describe('AnswerView', () => {
	const answers = [
		'before\n```json\n{"a": "<b>"}\n```\nafter\n- item\n- two\ntext & more\n\n1. one\n2. two\nend',
		'x\n```\nopen <i>\nstill code',
		Array.from({ length: 40 }, (_, i) => (i % 10 === 9 ? '```' : i % 3 === 0 ? `- item **${i}** x` : `line ${i} *y*`)).join('\n'),
		'````\nfour ticks\n```\n``not a fence``\n# head\n- a\n* b\npara'
	];
	it.each([1, 2, 3, 7])('in deltas of %i characters', (size) => {
		for (const answer of answers) {
			const view = new AnswerView();
			for (let at = size; at < answer.length + size; at += size) {
				const shown = answer.slice(0, at);
				const { blocks, tail } = view.show(shown);
				expect(blocks.join('') + tail, `${JSON.stringify(shown)}`).toBe(renderAnswer(shown));
			}
			expect(view.blocks.length).toBeGreaterThan(0);
		}
	});

	// Shows `answer` in deltas of `size`, then again until caught up; each showing's results.
	function stream(answer: string, size: number) {
		const view = new AnswerView();
		const seen: { blocks: string[]; tail: string; behind: boolean }[] = [];
		for (let at = size; at < answer.length + size; at += size) seen.push({ ...view.show(answer.slice(0, at)) });
		while (seen.at(-1)!.behind) seen.push({ ...view.show(answer) });
		return seen;
	}
	const text = (html: string) =>
		html.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');

	// A run that nothing ends (a code block, a list, a line, a word) is cut into parts: the tail
	// shown again stays bounded, no character is cut in two, and the words are the same.
	it.each<[string, string]>([
		['a code block', '```js\n' + Array.from({ length: 3000 }, (_, i) => `const a${i} = "<${i}>";`).join('\n')],
		['a list', Array.from({ length: 3000 }, (_, i) => `- item **${i}** & more`).join('\n')],
		['a line of words', Array.from({ length: 20000 }, (_, i) => `w${i}`).join(' ')],
		['a word', 'abc\ud83d\ude80'.repeat(40000)],
		['a word in code', '```\n' + '\ud83d\ude80a'.repeat(40000)]
	])('%s past the part limit', (_, answer) => {
		const seen = stream(answer, 1000);
		for (const { tail } of seen) expect(text(tail).length).toBeLessThanOrEqual(PART_LIMIT);
		const { blocks, tail } = seen.at(-1)!;
		for (const block of blocks) {
			expect(text(block).length).toBeLessThanOrEqual(PART_LIMIT);
			expect(block).not.toMatch(/[\ud800-\udbff](?![\udc00-\udfff])/);
		}
		expect(text(blocks.join('') + tail)).toBe(text(renderAnswer(answer)));
	});

	it('shows what came faster than a showing renders over the next showings', () => {
		const answer = Array.from({ length: 3000 }, (_, i) => (i % 10 === 9 ? '```' : i % 3 === 0 ? `- item **${i}** ` : `line ${i} `) + 'x'.repeat(300)).join('\n');
		const seen = stream(answer, answer.length);
		expect(seen.length).toBeGreaterThanOrEqual(Math.ceil(answer.length / SHOW_BUDGET));
		let drawn = 0;
		for (const { blocks, tail, behind } of seen.slice(0, -1)) {
			expect([behind, tail]).toEqual([true, '']);
			expect(text(blocks.slice(drawn).join('')).length).toBeLessThanOrEqual(SHOW_BUDGET);
			drawn = blocks.length;
		}
		const { blocks, tail } = seen.at(-1)!;
		expect(blocks.join('') + tail).toBe(renderAnswer(answer));
	});

	it('starts again for an answer that does not continue the last one', () => {
		const view = new AnswerView();
		view.show('first\nline\n');
		const { blocks, tail } = view.show('other\n');
		expect(blocks.join('') + tail).toBe('<p>other</p>');
	});
});

describe('draftedToRequest', () => {
	const drafted = (over: Partial<DraftedRequest>): DraftedRequest => ({
		name: 'Create user',
		method: 'POST',
		url: '{{baseUrl}}/users',
		query: {},
		headers: {},
		body: null,
		...over
	});
	it.each<[string, Partial<DraftedRequest>, object]>([
		['bare', {}, { name: 'Create user', protocol: 'http', method: 'POST', url: '{{baseUrl}}/users' }],
		['lower-case method', { method: 'post' }, { method: 'POST' }],
		['padded mixed-case method', { method: ' Patch ' }, { method: 'PATCH' }],
		['unknown method', { method: 'TRACE' }, { method: 'GET' }],
		['blank name', { name: '  ' }, { name: 'Drafted request' }],
		['padded name', { name: ' Users ' }, { name: 'Users' }],
		[
			'maps and body',
			{ query: { a: '1' }, headers: { 'X-T': 'on' }, body: { contentType: 'application/json', content: '{}' } },
			{ query: { a: '1' }, headers: { 'X-T': 'on' }, body: { contentType: 'application/json', content: '{}' } }
		]
	])('%s', (_, over, expected) => {
		const request = draftedToRequest(drafted(over));
		expect(request).toMatchObject(expected);
		if (Object.keys(over).length === 0) expect(Object.keys(request)).toEqual(['name', 'protocol', 'method', 'url']);
	});
});

describe('openApiSubset', () => {
	it('follows no reference through a prototype key', () => {
		const hostile = JSON.parse(
			'{"servers":[{"url":"https://h.test"}],"paths":{"/a":{"get":{"responses":{"200":{"$ref":"#/__proto__/polluted"},"201":{"$ref":"#/constructor/x"}}}}},"__proto__":{"polluted":{"yes":1}}}'
		);
		const subset = openApiSubset(hostile, new Set(['GET https://h.test/a']));
		expect(({} as Record<string, unknown>).polluted).toBeUndefined();
		expect(Object.getPrototypeOf(subset)).toBe(Object.prototype);
		expect(Object.keys(subset!.paths as object)).toEqual(['/a']);
	});

	const doc = () => ({
		openapi: '3.0.3',
		info: { title: 'Users', version: '1' },
		servers: [{ url: 'https://api.example.test/v1/' }],
		security: [{ globalKey: [] }],
		tags: [{ name: 'users' }, { name: 'admin' }, { description: 'no name' }],
		paths: {
			'/users/{id}': {
				summary: 'One user',
				parameters: [{ $ref: '#/components/parameters/Id' }],
				get: { tags: ['users', 7], responses: { 200: { $ref: '#/components/responses/User' } } },
				delete: { tags: ['admin'], security: [{ bearer: [] }] }
			},
			'/health': { get: { responses: { 200: { description: 'ok' } } } },
			'/broken': 'not an object'
		},
		components: {
			parameters: { Id: { name: 'id', in: 'path' } },
			responses: { User: { content: { 'application/json': { schema: { $ref: '#/components/schemas/User' } } } } },
			schemas: {
				User: { properties: { address: { $ref: '#/components/schemas/Address' }, self: { $ref: '#/components/schemas/User' } } },
				Address: { properties: { city: { type: 'string' } } },
				Unused: { type: 'string' }
			},
			securitySchemes: { globalKey: { type: 'apiKey' }, bearer: { type: 'http' }, other: { type: 'http' } }
		}
	});

	it('keeps one endpoint with what it refers to, nested references followed', () => {
		const source = doc();
		const before = JSON.stringify(source);
		const subset = openApiSubset(source, new Set(['GET https://api.example.test/v1/users/{{id}}']));
		expect(subset).toEqual({
			openapi: '3.0.3',
			info: { title: 'Users', version: '1' },
			servers: [{ url: 'https://api.example.test/v1/' }],
			security: [{ globalKey: [] }],
			tags: [{ name: 'users' }],
			paths: {
				'/users/{id}': {
					get: source.paths['/users/{id}'].get,
					summary: 'One user',
					parameters: [{ $ref: '#/components/parameters/Id' }]
				}
			},
			components: {
				responses: source.components.responses,
				parameters: source.components.parameters,
				schemas: { User: source.components.schemas.User, Address: source.components.schemas.Address },
				securitySchemes: { globalKey: { type: 'apiKey' } }
			}
		});
		expect(Object.keys(subset!)).toEqual(['openapi', 'info', 'servers', 'security', 'tags', 'paths', 'components']);
		expect(JSON.stringify(source)).toBe(before);
	});

	it('takes the schemes and tags of every chosen operation', () => {
		const subset = openApiSubset(
			doc(),
			new Set(['DELETE https://api.example.test/v1/users/{{id}}', 'GET https://api.example.test/v1/health'])
		)!;
		expect(Object.keys(subset.paths as object)).toEqual(['/users/{id}', '/health']);
		expect(subset.tags).toEqual([{ name: 'admin' }]);
		expect((subset.components as { securitySchemes: object }).securitySchemes).toEqual({
			globalKey: { type: 'apiKey' },
			bearer: { type: 'http' }
		});
	});

	it.each<[string, unknown, string[]]>([
		['not an object', [1], ['GET {{baseUrl}}/a']],
		['no paths', { openapi: '3.0.0' }, ['GET {{baseUrl}}/a']],
		['no endpoint matches', { paths: { '/a': { get: {} } } }, ['POST {{baseUrl}}/a']],
		['a relative server is no base', { servers: [{ url: '/v1' }], paths: { '/a': { get: {} } } }, ['GET /v1/a']]
	])('none: %s', (_, source, ids) => {
		expect(openApiSubset(source, new Set(ids))).toBeNull();
	});

	it('reads pointer escapes and a swagger document', () => {
		const source = {
			swagger: '2.0',
			host: 'h',
			paths: { '/a': { post: { parameters: [{ $ref: '#/definitions/a~1b~0c' }] } } },
			definitions: { 'a/b~c': { type: 'object' } },
			securityDefinitions: { k: { type: 'apiKey' } },
			security: [{ k: [] }]
		};
		expect(openApiSubset(source, new Set(['POST {{baseUrl}}/a']))).toEqual({
			swagger: '2.0',
			host: 'h',
			security: [{ k: [] }],
			paths: source.paths,
			definitions: source.definitions,
			securityDefinitions: source.securityDefinitions
		});
	});
});

describe('fillBody', () => {
	const sample = { body: { contentType: 'application/json', content: '{"n":1}' }, at: Date.now(), status: 200, source: 'ui' };
	it.each<[string, string, string | null, (typeof sample)[], { currentBody: string | null; context: string | null }]>([
		['empty body, nothing known', '', null, [], { currentBody: null, context: null }],
		['a body and an excerpt', '{"a":1}', 'SPEC', [], { currentBody: '{"a":1}', context: 'SPEC' }],
		['samples only', '', null, [sample], { currentBody: null, context: expect.stringMatching(/^Previously accepted bodies[^\n]*\n--- accepted body 1 \(/) as unknown as string }],
		['both, two line feeds apart', '', 'SPEC', [sample], { currentBody: null, context: expect.stringMatching(/^SPEC\n\nPreviously accepted/) as unknown as string }]
	])('%s', async (_, content, payload, samples, expected) => {
		const sent: unknown[] = [];
		const filled = await fillBody(
			async (args) => (sent.push(args), { contentType: '', content: '{"x":1}' }),
			{ model: 'm', method: 'POST', url: '/u', content },
			payload,
			samples
		);
		expect(sent).toEqual([{ model: 'm', method: 'POST', url: '/u', ...expected }]);
		expect(filled).toEqual({ contentType: 'application/json', content: '{"x":1}' });
	});

	it('passes on what the native side left out', async () => {
		const filled = await fillBody(
			async () => ({ contentType: 'application/json', content: '{}', dropped: ['the content type "a\\r\\nb" (application/json is used)'] }),
			{ model: 'm', method: 'POST', url: '/u', content: '' },
			null,
			[]
		);
		expect(filled.dropped).toEqual(['the content type "a\\r\\nb" (application/json is used)']);
	});
});
