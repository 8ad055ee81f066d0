import { describe, expect, it } from 'vitest';
import { buildIndex, clampActive, emptyLine, flattenText, groupResults, matchItems, resultLine } from './search';

const index = buildIndex({
	providers: [
		{
			id: 'shop',
			name: 'Shop API',
			endpoints: [
				{ id: 'list', path: '/users', title: 'List users', request: { method: 'GET' } },
				{ id: 'make', path: '/orders', request: { method: 'POST' }, tag: 'orders' }
			]
		}
	],
	collections: [
		{ path: 'c.json', name: 'Smoke', requests: [{ name: 'Health', method: 'GET', url: 'https://api.test/health' }, { name: '', url: 'grpc://x', protocol: 'grpc', method: 'POST' }] }
	],
	auth: [{ name: 'Okta', kind: 'integration', integration: 'okta' }, { name: 'Custom', kind: 'script' }, { name: 'Tokens', kind: 'request' }, { name: 'Corp SSO', kind: 'oauth2' }],
	chains: [{ name: 'Checkout', steps: [{ request: 'Login' }] }],
	gateways: [{ name: 'Edge', kind: 'kong' }],
	environments: [{ source: 'project', name: 'Staging', variables: { BASE: 'https://staging.internal', TOKEN: 'needle-42' } }]
});
const ids = (query: string, regex = false, caseSensitive = false) => {
	const found = matchItems(index, query, { regex, caseSensitive });
	return found === 'invalid' ? found : found.map((i) => i.id);
};

describe('project search', () => {
	it('indexes every source with its label, sublabel and method', () => {
		expect(index.map((i) => [i.id, i.label, i.sublabel, i.method])).toEqual([
			['endpoint:shop:list', '/users', 'Shop API · List users', 'GET'],
			['endpoint:shop:make', '/orders', 'Shop API', 'POST'],
			['request:c.json:0', 'Health', 'Smoke', 'GET'],
			['request:c.json:1', 'grpc://x', 'Smoke', 'GRPC'],
			['auth:Okta', 'Okta', 'okta', undefined],
			['auth:Custom', 'Custom', 'script', undefined],
			['auth:Tokens', 'Tokens', 'endpoint', undefined],
			['auth:Corp SSO', 'Corp SSO', 'OAuth 2.0', undefined],
			['chain:Checkout', 'Checkout', undefined, undefined],
			['gateway:Edge', 'Edge', 'kong', undefined],
			['environment:project:Staging', 'Staging', 'project', undefined]
		]);
	});

	it.each([
		['users get', ['endpoint:shop:list']],
		['GET USERS', ['endpoint:shop:list']],
		['needle-42', ['environment:project:Staging']],
		['login', ['chain:Checkout']],
		['   ', index.map((i) => i.id)],
		['nothing-like-this', []]
	])('words %j', (query, found) => {
		expect(ids(query)).toEqual(found);
	});

	it.each([
		['^GET /users', false, ['endpoint:shop:list']],
		['shop api', true, []],
		['Shop API', true, ['endpoint:shop:list', 'endpoint:shop:make']],
		['[unbalanced', false, 'invalid']
	])('regex %j (case sensitive: %s)', (query, caseSensitive, found) => {
		expect(ids(query, true, caseSensitive)).toEqual(found);
	});

	it('groups in category order and leaves empty groups out', () => {
		const all = groupResults(index).map((g) => g.heading);
		expect(all).toEqual(['Endpoints', 'Requests', 'Auth providers', 'Chains', 'Gateways', 'Environments']);
		const found = matchItems(index, 'api', { regex: false, caseSensitive: false });
		expect(found !== 'invalid' && groupResults(found).map((g) => [g.heading, g.items.length])).toEqual([
			['Endpoints', 2],
			['Requests', 1]
		]);
	});

	it('flattens values into searchable text', () => {
		expect(flattenText({ a: [1, true, null], b: { c: 'd' } })).toBe('a 1 true  b c d');
	});

	it.each([
		[5, 3, 2],
		[-1, 3, 0],
		[1, 0, 0]
	])('keeps the active index %i within %i items', (index, count, kept) => {
		expect(clampActive(index, count)).toBe(kept);
	});

	it('words its lines', () => {
		expect(resultLine('invalid')).toBe('Invalid regular expression');
		expect(resultLine([index[0]!])).toBe('1 result · ↑↓ to move · ↵ to open · esc to clear');
		expect(emptyLine([], ' zz ')).toBe('No matches for “zz”.');
		expect(emptyLine([], '')).toBe('Type to search across the project.');
		expect(emptyLine('invalid', '[')).toBe('Fix the regular expression to see results.');
	});
});
