import { describe, expect, it } from 'vitest';
import { serverEnvironment, versionSummaries, withKey } from './providerSettings';
import type { ResolvedEndpoint } from './endpoints';

describe('a server as an environment', () => {
	it.each([
		['named by its description, variables kept', { url: 'https://api.example.com/v1', description: ' Production ', variables: { region: 'eu' } }, [], 'Production', { region: 'eu', baseUrl: 'https://api.example.com/v1' }],
		['named by the provider and host', { url: 'http://127.0.0.1:8080/' }, [], 'Pets · 127.0.0.1:8080', { baseUrl: 'http://127.0.0.1:8080/' }],
		['a relative URL names itself', { url: '/api' }, [], 'Pets · /api', { baseUrl: '/api' }],
		['a taken name gets a number', { url: 'https://a.test', description: 'Prod' }, ['Prod', 'Prod 2'], 'Prod 3', { baseUrl: 'https://a.test' }],
		['a server variable named baseUrl does not win', { url: 'https://a.test', variables: { baseUrl: 'x' } }, [], 'Pets · a.test', { baseUrl: 'https://a.test' }]
	])('%s', (_label, server, taken, name, variables) => {
		expect(serverEnvironment('Pets', server, taken)).toEqual({ name, variables });
	});
});

it('a settings layer key is set, and removed by undefined', () => {
	expect(withKey({ timeoutMs: 5 }, 'insecure', true)).toEqual({ timeoutMs: 5, insecure: true });
	expect(withKey({ timeoutMs: 5 }, 'timeoutMs', undefined)).toEqual({});
	expect(withKey(undefined, 'timeoutMs', 1)).toEqual({ timeoutMs: 1 });
});

describe('version history', () => {
	const ep = (method: string, path: string, summary?: string): ResolvedEndpoint => ({
		request: { name: path, method, url: `{{baseUrl}}${path}` } as ResolvedEndpoint['request'],
		path,
		...(summary ? { summary } : {})
	});

	it('compares each version with the one before it', () => {
		const rows = versionSummaries([
			{ version: 3, capturedAt: 30, endpoints: [ep('GET', '/pets', 'List all pets'), ep('POST', '/orders')] },
			{ version: 2, capturedAt: 20, endpoints: [ep('GET', '/pets'), ep('DELETE', '/pets/{id}'), ep('GET', '/orders')] },
			{ version: 1, capturedAt: 10, endpoints: [ep('GET', '/pets')] }
		]);
		const keys = (list: { key: string }[]) => list.map((e) => e.key);
		expect(rows.map((r) => [r.version, r.count, r.first, keys(r.added), keys(r.removed), keys(r.changed)])).toEqual([
			[3, 2, false, ['POST {{baseUrl}}/orders'], ['DELETE {{baseUrl}}/pets/{id}', 'GET {{baseUrl}}/orders'], ['GET {{baseUrl}}/pets']],
			[2, 3, false, ['DELETE {{baseUrl}}/pets/{id}', 'GET {{baseUrl}}/orders'], [], []],
			[1, 1, true, ['GET {{baseUrl}}/pets'], [], []]
		]);
		expect(rows[0]!.changed[0]).toMatchObject({ method: 'GET', path: '/pets', title: 'List all pets' });
	});

	it('skips stored entries that are not endpoints', () => {
		expect(versionSummaries([{ version: 1, capturedAt: 1, endpoints: [null, { path: '/x' }, ep('GET', '/a')] }])[0]!.count).toBe(1);
	});
});
