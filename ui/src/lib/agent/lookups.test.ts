import { describe, expect, it } from 'vitest';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import { findEndpointById, hostOf, maskedSnapshot, stableHash, urlPath } from './lookups';

const provider = (id: string, urls: string[]) =>
	({ id, name: id, endpoints: urls.map((url) => ({ request: { name: url, method: 'GET', url }, path: '' })) }) as unknown as ApiProvider;

describe('endpoint ids', () => {
	const providers = [provider('a', ['http://x/pets', 'http://x/dogs']), provider('b', ['http://x/pets'])];
	it.each<[string, string]>([
		['b:GET http://x/pets', 'b'],
		['GET http://x/dogs', 'a']
	])('%s names its endpoint', (id, owner) => expect(findEndpointById(id, providers).provider.id).toBe(owner));

	it.each<[string, string]>([
		['GET http://x/pets', 'endpoint id "GET http://x/pets" is ambiguous — use the "<provider>:<id>" form from list_endpoints'],
		['c:GET http://x/pets', 'unknown endpoint id: c:GET http://x/pets']
	])('%s is refused', (id, message) => expect(() => findEndpointById(id, providers)).toThrow(message));
});

describe('text helpers', () => {
	it.each([
		['https://api.test/v1/pets?x=1', '/v1/pets'],
		['{{baseUrl}}/pets', '/{{baseUrl}}/pets'],
		['http://h', '/'],
		['pets', '/pets']
	])('the URL path of %j is %j', (url, path) => expect(urlPath(url)).toBe(path));

	it.each<[string, Record<string, string>, string | null]>([
		['{{base}}/a', { base: 'HTTP://Api.Test:8080' }, 'api.test:8080'],
		['api.test/a', {}, 'api.test'],
		['{{base}}/a', {}, null],
		['http://{{tenant}}.api.test/a', {}, null]
	])('the host of %j', (url, vars, host) => expect(hostOf(url, vars)).toBe(host));

	it('masks credentials in documents but keeps references and plain values', () => {
		const doc = {
			headers: { Authorization: 'Bearer abc.def', 'X-Api-Key': '{{apiKey}}', Accept: 'json' },
			body: { password: 'hunter2', note: 'ghp_0123456789abcdefghijklmnopqrstuvwxyz', list: ['plain'] }
		};
		expect(maskedSnapshot(doc)).toEqual({
			headers: { Authorization: 'Bearer ••••', 'X-Api-Key': '{{apiKey}}', Accept: 'json' },
			body: { password: '••••', note: '••••', list: ['plain'] }
		});
		expect(doc.body.password).toBe('hunter2');
	});

	it('hashes equal content equally, whatever the key order', () => {
		expect(stableHash({ a: 1, b: [1, { c: undefined, d: 2 }] })).toBe(stableHash({ b: [1, { d: 2 }], a: 1 }));
		expect(stableHash({ a: 1 })).not.toBe(stableHash({ a: 2 }));
		expect(stableHash(null)).toMatch(/^v2-[0-9a-z]{11}$/);
	});
});
