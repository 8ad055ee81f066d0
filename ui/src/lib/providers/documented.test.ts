import { describe, expect, it } from 'vitest';
import type { ApiProvider, SpecEndpoint } from '$lib/send/types';
import { lintChain } from '$lib/chains/lint';
import { documentedFields, endpointFor } from './documented';

const user: SpecEndpoint = {
	method: 'GET',
	path: '/users/{id}',
	responses: [
		{ status: '200' },
		{ status: '2XX', fields: [{ name: 'id', type: 'integer' }, { name: 'org', type: 'object', children: [{ name: 'name', type: 'string', children: [] }] }] },
		{ status: '404', fields: [{ name: 'error', type: 'string' }] }
	]
};
const list: SpecEndpoint = { method: 'GET', path: '/users', responses: [{ status: '404', fields: [{ name: 'error', type: 'string' }] }] };
const providers: ApiProvider[] = [
	{ id: 'a', name: 'Shop', endpoints: [list] },
	{ id: 'b', name: 'Users', endpoints: [user] }
];

describe('the endpoint of a saved request', () => {
	it.each([
		['{{baseUrl}}/users/{{id}}', 'GET', 'Users'],
		['http://127.0.0.1:8080/users/7?x=1', 'GET', 'Users'],
		['{{baseUrl}}/users', 'GET', 'Shop'],
		['{{baseUrl}}/users/{{id}}', 'POST', null],
		['{{baseUrl}}/users/7/pets', 'GET', null],
		['{{host}}{{path}}', 'GET', null]
	])('%s %s belongs to %s', (url, method, name) => {
		expect(endpointFor(providers, method, url)?.provider.name ?? null).toBe(name);
	});

	it('documents the first success response that has fields, children only where there are some', () => {
		expect(documentedFields(user)).toEqual([
			{ name: 'id', type: 'integer' },
			{ name: 'org', type: 'object', children: [{ name: 'name', type: 'string' }] }
		]);
		expect(documentedFields(list)).toBeNull();
		expect(documentedFields(null)).toBeNull();
	});

	it('flags a body extraction the documented response does not have', () => {
		const request = { name: 'Get user', method: 'GET', url: '{{baseUrl}}/users/{{id}}' };
		const chain = {
			formatVersion: 1,
			name: 'c',
			nodes: [
				{
					id: 'n1',
					type: 'request' as const,
					request: { collection: 'api.yaml', name: 'Get user' },
					extract: [
						{ var: 'org', from: 'body' as const, path: 'org.name' },
						{ var: 'nope', from: 'body' as const, path: 'organisation.id' }
					]
				}
			],
			edges: []
		};
		const findings = lintChain({
			chain,
			requests: { 'api.yaml': [request] },
			endpointFields: (_node, req) => documentedFields(endpointFor(providers, req.method, req.url)?.endpoint ?? null),
			envNames: ['baseUrl', 'id'],
			strictVariables: false
		});
		expect(findings.filter((f) => f.code === 'extraction-path').map((f) => f.var)).toEqual(['nope']);
	});
});
