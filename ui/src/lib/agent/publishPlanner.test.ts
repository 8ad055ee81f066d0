import { describe, expect, it } from 'vitest';
import type { ResolvedEndpoint } from '$lib/providers/endpoints';
import { bindingSender, planPublishedTools, publishedToolName, publishedToolSchema, sanitizeToolName, withPublishField, type PublishOptions, type PublishSource } from './publishPlanner';

const endpoint = (method: string, path: string, extra: Partial<ResolvedEndpoint> = {}, name = ''): ResolvedEndpoint => ({
	request: { name, method, url: `http://api.test${path.replace(/\{(\w+)\}/g, '{{$1}}')}` },
	path,
	...extra
});

const source = (id: string, endpoints: ResolvedEndpoint[], options: PublishOptions | null, senderFor: (e: ResolvedEndpoint) => string | null = () => null, defaultSender: string | null = null): PublishSource => ({
	providerId: id,
	providerName: id.toUpperCase(),
	endpoints,
	options,
	defaultSender,
	senderFor
});

const on: PublishOptions = { enabled: true };
const names = (sources: PublishSource[], examples = new Map<string, string>()) => planPublishedTools(sources, examples).tools.map((t) => t.name);

describe('tool names', () => {
	it.each<[string, ResolvedEndpoint, string, string]>([
		['a valid request name', endpoint('GET', '/users/{id}', {}, 'getUser'), '', 'getUser'],
		['a prefix ending in "_" is not doubled', endpoint('GET', '/users', {}, 'getUser'), 'api_', 'api_getUser'],
		['a derived name without braces', endpoint('GET', '/orders/{orderId}/items'), '', 'get_orders_orderId_items'],
		['a prefixed derived name', endpoint('GET', '/orders/{orderId}/items'), 'shop', 'shop_get_orders_orderId_items'],
		['a path starting with a digit keeps the method first', endpoint('POST', '/2fa/verify'), '', 'post_2fa_verify'],
		['a 70-character request name is not valid', endpoint('GET', '/a', {}, 'x'.repeat(70)), '', 'get_a'],
		['a prefixed name is cut to 64', endpoint('GET', '/a', {}, 'y'.repeat(64)), 'pre', `pre_${'y'.repeat(60)}`]
	])('%s', (_, e, prefix, expected) => {
		expect(publishedToolName(e, prefix)).toBe(expected);
	});

	it.each([
		['search.docs', 'search_docs'],
		['?!', 'tool'],
		['2fa', 't_2fa'],
		['__a__b__', 'a_b']
	])('sanitises %j to %j', (text, expected) => expect(sanitizeToolName(text)).toBe(expected));

	it('names an MCP tool endpoint after its tool', () => {
		const mcp: ResolvedEndpoint = { request: { name: '', method: 'POST', url: 'http://x/mcp', protocol: 'mcp', mcp: { tool: '2fa' } }, path: '' };
		expect(publishedToolName(mcp, '')).toBe('t_2fa');
	});
});

describe('planning', () => {
	it('gives a clashing name to the first provider and skips the second, naming the holder', () => {
		const a = source('a', [endpoint('GET', '/orders', {}, 'listOrders')], on);
		const b = source('b', [endpoint('GET', '/orders', {}, 'listOrders')], on);
		const plan = planPublishedTools([a, b], new Map());
		expect(plan.tools.map((t) => t.name)).toEqual(['listOrders']);
		expect(plan.resolutions.get('listOrders')?.providerId).toBe('a');
		expect(plan.skipped).toEqual([
			{ providerName: 'B', endpoint: 'GET /orders', reason: 'the tool name "listOrders" is already taken by A — set a prefix on one of them' }
		]);
		expect(names([a, source('b', b.endpoints, { enabled: true, prefix: 'b' })])).toEqual(['listOrders', 'b_listOrders']);
	});

	it.each<[string, PublishOptions, ResolvedEndpoint[], string[]]>([
		['read-only leaves a POST out without a trace', { enabled: true, readOnly: true }, [endpoint('POST', '/a'), endpoint('GET', '/a')], ['get_a']],
		['a tag list leaves untagged endpoints out', { enabled: true, tags: ['billing'] }, [endpoint('GET', '/a'), endpoint('GET', '/b', { tag: 'billing' })], ['get_b']],
		['deprecated and internal are never published', on, [endpoint('GET', '/a', { deprecated: true }), endpoint('GET', '/b', { internal: true }), endpoint('GET', '/c')], ['get_c']],
		['switched off publishes nothing', { enabled: false }, [endpoint('GET', '/a')], []]
	])('%s', (_, options, endpoints, expected) => {
		const plan = planPublishedTools([source('p', endpoints, options)], new Map());
		expect(plan.tools.map((t) => t.name)).toEqual(expected);
		expect(plan.skipped).toEqual([]);
	});

	it('keeps only what the chosen sender reaches, a rule without auth counting as the default', () => {
		const auth = { provider: 'Acme', defaultSender: 'bob', rules: [{ match: '/admin/**', sender: 'alice' }, { match: '/public/**', none: true as const }] };
		const endpoints = [endpoint('GET', '/admin/users'), endpoint('GET', '/orders'), endpoint('GET', '/public/ping')];
		const s = source('p', endpoints, { enabled: true, authSender: 'alice' }, (e) => bindingSender(auth, e), 'bob');
		const plan = planPublishedTools([s], new Map());
		expect(plan.tools.map((t) => t.name)).toEqual(['get_admin_users']);
		expect(plan.resolutions.get('get_admin_users')?.sender).toBe('alice');
		const all = planPublishedTools([{ ...s, options: { enabled: true, sender: 'carol' } }], new Map());
		expect([...all.resolutions.values()].map((r) => r.sender)).toEqual(['carol', 'carol', 'carol']);
	});

	it('marks methods read-only and idempotent', () => {
		const plan = planPublishedTools([source('p', ['GET', 'PUT', 'DELETE', 'POST'].map((m) => endpoint(m, '/x')), on)], new Map());
		expect(plan.tools.map((t) => [t.readOnly, t.idempotent])).toEqual([[true, false], [false, true], [false, true], [false, false]]);
	});
});

describe('input schemas', () => {
	const documented = endpoint('POST', '/orders/{id}', {
		parameters: [
			{ name: 'id', location: 'path', required: true, schemaType: 'integer', description: 'Order id' },
			{ name: 'X-Trace', location: 'header', required: false, schemaType: '' },
			{ name: 'q', location: 'query', required: false, schemaType: 'string' },
			{ name: 'session', location: 'cookie', required: false, schemaType: 'string' }
		],
		bodyDoc: {
			contentType: 'application/json',
			required: true,
			fields: [
				{ name: 'items', schemaType: 'array of object', required: true, children: [{ name: 'sku', schemaType: 'string', required: true }] },
				{ name: 'meta', schemaType: 'object', required: false, children: [{ name: 'note', schemaType: 'string', required: false, description: 'Free text' }] },
				{ name: 'paid', schemaType: 'boolean', required: false }
			]
		}
	});

	it('places parameters with their location, leaves cookies out and documents the body', () => {
		const { schema, bodyProperty, responseProperty } = publishedToolSchema(documented, '{"items":[{"sku":"a"}]}');
		expect(bodyProperty).toBe('body');
		expect(responseProperty).toBe('_response');
		expect(schema).toEqual({
			type: 'object',
			properties: {
				id: { type: 'integer', description: 'Order id', 'x-morvane-in': 'path' },
				'X-Trace': { type: 'string', 'x-morvane-in': 'header' },
				q: { type: 'string' },
				body: {
					type: 'object',
					properties: {
						items: { type: 'array', items: { type: 'object', properties: { sku: { type: 'string' } }, required: ['sku'] } },
						meta: { type: 'object', properties: { note: { type: 'string', description: 'Free text' } } },
						paid: { type: 'boolean' }
					},
					required: ['items'],
					description: 'Request body (application/json)',
					default: { items: [{ sku: 'a' }] }
				},
				_response: { type: 'object', description: expect.stringContaining('shape the response like send_request') }
			},
			required: ['id', 'body'],
			additionalProperties: false
		});
	});

	it('moves the body and the shaping aside when parameters take their names', () => {
		const e = endpoint('POST', '/x', {
			parameters: [
				{ name: 'body', location: 'query', required: false, schemaType: 'string' },
				{ name: '_response', location: 'query', required: false, schemaType: 'string' }
			],
			bodyDoc: { contentType: 'text/plain', required: false, fields: [] }
		});
		const { bodyProperty, responseProperty } = publishedToolSchema(e, null);
		expect([bodyProperty, responseProperty]).toEqual(['requestBody', '_morvaneResponse']);
	});

	it('keeps a parameter or a body field named __proto__ as a property', () => {
		const e = endpoint('POST', '/x', {
			parameters: [{ name: '__proto__', location: 'query', required: true, schemaType: 'string' }],
			bodyDoc: { contentType: 'application/json', required: false, fields: [{ name: '__proto__', schemaType: 'integer', required: false }] }
		});
		const { schema } = publishedToolSchema(e, null);
		const text = JSON.stringify(schema);
		expect(text).toContain('"properties":{"__proto__":{"type":"string"}');
		expect(text).toContain('"properties":{"__proto__":{"type":"integer"}}');
		expect(schema.required).toEqual(['__proto__']);
	});

	it('drops an example that is not JSON but still says one came from history', () => {
		const e = endpoint('POST', '/x', { bodyDoc: { contentType: 'text/plain', required: false, fields: [] } });
		const plan = planPublishedTools([source('p', [e], on)], new Map([['POST http://api.test/x', 'not json']]));
		expect((plan.tools[0]!.inputSchema.properties as Record<string, Record<string, unknown>>).body).not.toHaveProperty('default');
		expect(plan.resolutions.get('post_x')?.exampleFromHistory).toBe(true);
	});
});

describe('the publish section', () => {
	it.each<[string, PublishOptions, Parameters<typeof withPublishField>[1], string, PublishOptions]>([
		['tags split and trimmed', { enabled: true }, 'tags', ' a, ,b ', { enabled: true, tags: ['a', 'b'] }],
		['no tag left removes the key', { enabled: true, tags: ['a'] }, 'tags', ' , ', { enabled: true }],
		['a blank prefix removes the key', { enabled: true, prefix: 'x' }, 'prefix', '  ', { enabled: true }],
		['a sender is trimmed', { enabled: true }, 'sender', ' alice ', { enabled: true, sender: 'alice' }]
	])('%s', (_, current, field, text, expected) => expect(withPublishField(current, field, text)).toEqual(expected));
});
