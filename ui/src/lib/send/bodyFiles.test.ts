import { describe, expect, it } from 'vitest';
import type { Request } from '$lib/tabs/request';
import { chooseBodyFile, refusedBodyFile, storedBodyPath, type BodyFileField } from './bodyFiles';

const refusal = (path: string) => `body failed: ${path} is outside the project; choose the file again to send it`;

const fileBody = (filePath: string): Request => ({
	name: 'Upload',
	method: 'POST',
	url: 'http://127.0.0.1:1/upload',
	headers: {},
	body: { kind: 'file', contentType: 'application/octet-stream', content: '', filePath }
});

const multipart = (...files: string[]): Request => ({
	name: 'Form',
	method: 'POST',
	url: 'http://127.0.0.1:1/form',
	headers: {},
	body: {
		kind: 'multipart',
		contentType: 'multipart/form-data',
		content: '',
		parts: [{ name: 'note', kind: 'text', value: 'hi' }, ...files.map((filePath, i) => ({ name: `f${i}`, kind: 'file' as const, value: '', filePath }))]
	}
});

describe('storedBodyPath', () => {
	it.each<[string | null, string, string]>([
		['/home/u/shop', '/home/u/shop/data/payload.bin', 'data/payload.bin'],
		['/home/u/shop/', '/home/u/shop/payload.bin', 'payload.bin'],
		['/home/u/shop', '/home/u/shopping/payload.bin', '/home/u/shopping/payload.bin'],
		['/home/u/shop', '/home/u/secret.txt', '/home/u/secret.txt'],
		[null, '/home/u/shop/payload.bin', '/home/u/shop/payload.bin'],
		['', '/payload.bin', '/payload.bin']
	])('keeps a file chosen for project %j at %j as %j', (project, chosen, stored) => {
		expect(storedBodyPath(project, chosen)).toBe(stored);
	});
});

describe('refusedBodyFile', () => {
	it.each<[string, string | null, Request | null, BodyFileField | null]>([
		['the file body', refusal('../outside/secret.txt'), fileBody('../outside/secret.txt'), { part: null }],
		['the part naming the path', refusal('/etc/b'), multipart('/etc/a', '/etc/b'), { part: 2 }],
		['the only file, whose path had variables', refusal('/data/x.bin'), fileBody('{{dir}}/x.bin'), { part: null }],
		['the only part whose path had variables', refusal('/data/x.bin'), multipart('in/a', '{{dir}}/x.bin'), { part: 2 }],
		['no part when several paths had variables', refusal('/data/x.bin'), multipart('{{a}}', '{{b}}'), null],
		["nothing when the refused file is not the request's", refusal('/data/x.bin'), fileBody('in/x.bin'), null],
		['nothing for another error', 'body failed: cannot read /x: No such file or directory', fileBody('/x'), null],
		['nothing for a request without files', refusal('/x'), { ...fileBody('/x'), body: { contentType: 'text/plain', content: 'x' } }, null],
		['nothing without a request', refusal('/x'), null, null],
		['nothing without an error', null, fileBody('/x'), null]
	])('finds %s', (_, error, req, field) => {
		expect(refusedBodyFile(error, req)).toEqual(field);
	});
});

describe('chooseBodyFile', () => {
	// The file body's path, or each part's.
	const paths = (req: Request) => (req.body!.kind === 'file' ? [req.body!.filePath] : req.body!.parts!.map((p) => p.filePath));

	it.each<[string, Request, BodyFileField, string, (string | undefined)[]]>([
		['an outside file body as chosen', fileBody('../x'), { part: null }, '/home/u/x', ['/home/u/x']],
		['an inside file body relative to the project', fileBody(''), { part: null }, '/home/u/shop/in/x', ['in/x']],
		['only the chosen part', multipart('a', 'b'), { part: 2 }, '/home/u/shop/y', [undefined, 'a', 'y']]
	])('sets %s', async (_, req, field, chosen, expected) => {
		expect(await chooseBodyFile(req, field, '/home/u/shop', async () => chosen)).toBe(true);
		expect(paths(req)).toEqual(expected);
	});

	it('leaves the path as it was when the picker is cancelled', async () => {
		const req = fileBody('../x');
		expect(await chooseBodyFile(req, { part: null }, '/home/u/shop', async () => null)).toBe(false);
		expect(req.body!.filePath).toBe('../x');
	});
});
