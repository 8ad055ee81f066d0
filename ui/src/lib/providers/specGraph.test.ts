import { describe, expect, it } from 'vitest';
import type { ResolvedEndpoint } from './endpoints';
import { specGraph } from './specGraph';

const endpoint = (method: string, path: string, tag: string | null): ResolvedEndpoint => ({ request: { name: `${method} ${path}`, method, url: `{{baseUrl}}${path}` }, path, tag });
const ok = (ref: string) => ({ responses: { '200': { content: { 'application/json': { schema: { $ref: ref } } } } } });

const document = {
	openapi: '3.0.3',
	paths: {
		'/pets': {
			get: { responses: { '200': { $ref: '#/components/responses/PetList' } } },
			post: { requestBody: { content: { 'application/json': { schema: { type: 'object', properties: { pet: { $ref: '#/components/schemas/NewPet' } } } } } } }
		},
		'/pets/{id}': { parameters: [{ $ref: '#/components/parameters/Id' }], get: ok('#/components/schemas/Pet') },
		'/health': { get: { responses: { '204': { description: 'up' } } } }
	},
	components: {
		parameters: { Id: { name: 'id', in: 'path', schema: { $ref: '#/components/schemas/PetId' } } },
		responses: { PetList: { content: { 'application/json': { schema: { type: 'array', items: { $ref: '#/components/schemas/Pet' } } } } } },
		schemas: {
			PetId: { type: 'integer' },
			Pet: { type: 'object', properties: { id: { $ref: '#/components/schemas/PetId' }, owner: { $ref: '#/components/schemas/Owner' } } },
			Owner: { type: 'object', properties: { pets: { type: 'array', items: { $ref: '#/components/schemas/Pet' } }, self: { $ref: '#/components/schemas/Owner' } } },
			NewPet: { allOf: [{ $ref: '#/components/schemas/Pet' }] },
			Unused: { type: 'string' }
		}
	}
};

describe('API graph', () => {
	const endpoints = [endpoint('GET', '/pets', 'pets'), endpoint('POST', '/pets', 'pets'), endpoint('GET', '/pets/{id}', 'pets'), endpoint('GET', '/health', null)];
	const graph = specGraph(endpoints, document);

	it('groups the endpoints by tag, untagged under Other', () => {
		expect(graph.groups.map((g) => [g.tag, g.endpoints.map((e) => e.id)])).toEqual([
			['pets', ['GET {{baseUrl}}/pets', 'POST {{baseUrl}}/pets', 'GET {{baseUrl}}/pets/{id}']],
			['Other', ['GET {{baseUrl}}/health']]
		]);
	});

	it.each([
		['through a shared response', 'endpoint:GET {{baseUrl}}/pets', ['schema:Pet']],
		['nested inside an inline body schema', 'endpoint:POST {{baseUrl}}/pets', ['schema:NewPet']],
		['through a path-level parameter, and directly', 'endpoint:GET {{baseUrl}}/pets/{id}', ['schema:Pet', 'schema:PetId']],
		['from nothing', 'endpoint:GET {{baseUrl}}/health', []],
		['between schemas, a cycle and a self-reference included', 'schema:Owner', ['schema:Pet', 'schema:Owner']],
		['from a schema to the schemas it names', 'schema:Pet', ['schema:PetId', 'schema:Owner']]
	])('edges %s', (_what, from, to) => {
		expect(graph.edges.filter((e) => e.from === from).map((e) => e.to).sort()).toEqual([...to].sort());
	});

	it('holds each reached schema once and leaves out unreferenced ones', () => {
		expect([...graph.schemas].sort()).toEqual(['NewPet', 'Owner', 'Pet', 'PetId']);
		expect(new Set(graph.edges.map((e) => `${e.from} ${e.to}`)).size).toBe(graph.edges.length);
	});

	it('draws endpoints alone when the document is missing or has no paths', () => {
		expect(specGraph(endpoints, null)).toMatchObject({ schemas: [], edges: [] });
		expect(specGraph(endpoints, { paths: { '/pets': { get: ok('#/components/schemas/Gone') } } }).schemas).toEqual(['Gone']);
	});
});
