import { describe, expect, it } from 'vitest';
import { endpointKey, endpointSignature, endpointTitle, groupEndpoints, type ResolvedEndpoint } from './endpoints';

const ep = (name: string, extra: Partial<ResolvedEndpoint> = {}): ResolvedEndpoint => ({
	request: { name, protocol: 'http', method: 'GET', url: `{{baseUrl}}/${name}` } as ResolvedEndpoint['request'],
	path: `/${name}`,
	...extra
});

describe('endpoint titles', () => {
	it.each([
		['getUserById', 'Get user by id'],
		['list_pets_2', 'List pets'],
		['HTTPServerStatus', 'Http server status'],
		['GET /pets', 'GET /pets'],
		['__', '__']
	])('%s', (name, title) => expect(endpointTitle(ep(name))).toBe(title));

	it('a summary wins', () => expect(endpointTitle(ep('x', { summary: 'Find pets' }))).toBe('Find pets'));
});

it('the key is the method and URL; the signature follows the docs, not the URL', () => {
	const a = ep('a', { parameters: [{ name: 'q', location: 'query', required: false, schemaType: 'string' }] });
	expect(endpointKey(a)).toBe('GET {{baseUrl}}/a');
	const moved = { ...a, request: { ...a.request, url: 'http://127.0.0.1:1/a' } };
	expect(endpointSignature(moved)).toBe(endpointSignature(a));
	const required = { ...a, parameters: [{ ...a.parameters![0]!, required: true }] };
	expect(endpointSignature(required)).not.toBe(endpointSignature(a));
});

it('groups by tag, first path segment and method in first-seen order', () => {
	const list = [ep('pets', { tag: 'pets' }), ep('orders'), ep('pets/1', { tag: 'pets', path: '/pets/{id}' })];
	const names = (by: 'tag' | 'path' | 'method' | 'none') => groupEndpoints(list, by).map((g) => [g.name, g.endpoints.length]);
	expect(names('tag')).toEqual([['pets', 2], ['Other', 1]]);
	expect(names('path')).toEqual([['/pets', 2], ['/orders', 1]]);
	expect(names('method')).toEqual([['GET', 3]]);
	expect(names('none')).toEqual([['', 3]]);
});
