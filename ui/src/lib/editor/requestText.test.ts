import { describe, expect, it } from 'vitest';
import type { Request } from '$lib/tabs/request';
import { blockAtLine, blockRequest, parseRequestText, writeRequestText } from './requestText';

const requests: Request[] = [
	{ name: 'List users', method: 'GET', url: 'https://api.test/users', query: { page: '2' }, headers: { Accept: 'application/json' } },
	{ name: 'Create', method: 'POST', url: 'https://api.test/users?x=1', body: { contentType: 'application/json', content: '{"a": 1}' } },
	{ name: 'Upload', method: 'POST', url: 'https://api.test/files', auth: { provider: 'okta' }, body: { contentType: 'multipart/form-data', content: '', kind: 'multipart', parts: [{ name: 'f', kind: 'file', value: '' }] } },
	{ name: 'Raw', method: 'PUT', url: 'https://api.test/raw', body: { contentType: 'application/octet-stream', content: '', kind: 'file' } }
];

describe('request text', () => {
	it('writes one block per request', () => {
		expect(writeRequestText(requests)).toBe(
			[
				'### List users\nGET https://api.test/users?page=2\nAccept: application/json',
				'### Create\nPOST https://api.test/users?x=1\nContent-Type: application/json\n\n{"a": 1}',
				'### Upload\nPOST https://api.test/files\n# multipart body (1 fields) — edit in Form mode',
				'### Raw\nPUT https://api.test/raw\n# file body (no file) — edit in Form mode'
			].join('\n\n')
		);
	});

	it('reads back what it wrote', () => {
		const blocks = parseRequestText(writeRequestText(requests));
		expect(blocks.map((b) => [b.name, b.method, b.url, b.query, b.headers, b.body])).toEqual([
			['List users', 'GET', 'https://api.test/users', { page: '2' }, { Accept: 'application/json' }, undefined],
			['Create', 'POST', 'https://api.test/users', { x: '1' }, {}, { contentType: 'application/json', content: '{"a": 1}' }],
			['Upload', 'POST', 'https://api.test/files', {}, {}, undefined],
			['Raw', 'PUT', 'https://api.test/raw', {}, {}, undefined]
		]);
	});

	it.each([
		['GET /users?page=2&x', { method: 'GET', url: '/users', query: { page: '2', x: '' } }],
		['delete /users/1', { method: 'DELETE', url: '/users/1', name: 'DELETE /users/1' }],
		['/plain?&&a=b=c', { method: 'GET', url: '/plain', query: { a: 'b=c' } }]
	])('an unnamed block %j', (line, expected) => {
		expect(parseRequestText(line)[0]).toMatchObject(expected);
	});

	it('drops a block without a request line and finds the block of a line', () => {
		const blocks = parseRequestText('### empty\n\n### one\nGET /a\n\n{"b": 2}');
		expect(blocks.map((b) => [b.name, b.startLine, b.endLine, b.bodyStartLine])).toEqual([['one', 2, 5, 5]]);
		expect(blockAtLine(blocks, 4)?.name).toBe('one');
		expect(blockAtLine(blocks, 0)).toBeNull();
	});

	it('runs a block without a body with the same-named multipart body, auth and protocol', () => {
		const [, , upload] = parseRequestText(writeRequestText(requests));
		expect(blockRequest(upload!, requests)).toEqual({ name: 'Upload', method: 'POST', url: 'https://api.test/files', body: requests[2]!.body, auth: { provider: 'okta' } });
	});
});
