import { describe, expect, it } from 'vitest';
import type { ResolvedEndpoint } from '$lib/providers/endpoints';
import { bodyBlockAt, bodyFields, specParameters } from './requestCompletion';

const create: ResolvedEndpoint = {
	request: { name: 'createPet', method: 'POST', url: '{{baseUrl}}/pets' },
	path: '/pets',
	parameters: [{ name: 'X-Tenant', location: 'header', required: true, schemaType: 'string', description: 'The tenant' }],
	bodyDoc: {
		contentType: 'application/merge-patch+JSON',
		required: true,
		fields: [
			{ name: 'name', schemaType: 'string', required: true },
			{ name: 'owner', schemaType: 'object', required: false, children: [{ name: 'id', schemaType: 'integer', required: true, description: 'Owner id' }] }
		]
	}
};
const get: ResolvedEndpoint = {
	request: { name: 'getPet', method: 'GET', url: '{{baseUrl}}/pets/{{id}}' },
	path: '/pets/{id}',
	parameters: [
		{ name: 'id', location: 'path', required: true, schemaType: '' },
		{ name: 'X-Tenant', location: 'header', required: false, schemaType: 'integer' }
	]
};
const upload: ResolvedEndpoint = { ...create, request: { ...create.request, name: 'upload' }, bodyDoc: { contentType: 'multipart/form-data', required: true, fields: [{ name: 'file', schemaType: 'string', required: true }] } };

describe('request text completion from the spec', () => {
	it('takes the first parameter of each name, typed as string when the spec gives none', () => {
		expect(specParameters([create, get]).map((p) => [p.name, p.location, p.type, p.description])).toEqual([
			['X-Tenant', 'header', 'string', 'The tenant'],
			['id', 'path', 'string', null]
		]);
	});

	it.each([
		['createPet', ['name', 'owner', 'owner.id']],
		['getPet', []],
		['upload', []],
		['missing', []]
	])('body fields of %s', (name, paths) => {
		expect(bodyFields([create, get, upload], name).map((f) => f.path)).toEqual(paths);
	});

	const text = ['### createPet', 'POST {{baseUrl}}/pets', 'X-Tenant: a', '', '{', '  "na', '}', '', '### getPet', 'GET {{baseUrl}}/pets/1', '', 'GET /x', ''].join('\n');
	it.each([
		[0, null],
		[1, null],
		[2, null],
		[3, null],
		[4, 'createPet'],
		[5, 'createPet'],
		[9, null],
		[11, 'getPet']
	])('line %d is in the body of %s', (line, name) => {
		expect(bodyBlockAt(text, line)).toBe(name);
	});
});
