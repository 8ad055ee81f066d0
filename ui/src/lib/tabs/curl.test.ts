import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { setToastSink, type ToastSink } from '$lib/app/toast';
import { pasteCurl, variablesSentence } from './curl';
import type { Request } from './request';

let toasts: string[];
let previousSink: ToastSink;
beforeEach(() => {
	toasts = [];
	previousSink = setToastSink((kind, message) => toasts.push(`${kind}: ${message}`));
});
afterEach(() => setToastSink(previousSink));

const noSecrets = async () => {};

describe('the welcome paste', () => {
	it('opens each request as the import read it and reports the variables in a toast', async () => {
		const native = new FakeNative().on('import_curl', ({ input }) => {
			expect(input).toBe("curl -H 'Authorization: Bearer $TOKEN' $HOST/a\ncurl $HOST/b");
			return {
				requests: [
					{ name: 'GET {{HOST}}/a', method: 'GET', url: '{{HOST}}/a', headers: { Authorization: 'Bearer {{TOKEN}}' } },
					{ name: 'GET {{HOST}}/b', method: 'GET', url: '{{HOST}}/b' }
				],
				skipped: [],
				secrets: {},
				variables: ['HOST', 'TOKEN']
			};
		});
		const opened: Request[] = [];
		const error = await pasteCurl("curl -H 'Authorization: Bearer $TOKEN' $HOST/a\ncurl $HOST/b", (r) => opened.push(r), noSecrets);
		expect(error).toBeNull();
		expect(opened.map((r) => r.url)).toEqual(['{{HOST}}/a', '{{HOST}}/b']);
		expect(opened[0]!.headers).toEqual({ Authorization: 'Bearer {{TOKEN}}' });
		expect(toasts).toEqual(['info: Found 2 shell variables in the command: {{HOST}}, {{TOKEN}}.']);
		expect(native.calls.map((c) => c.cmd)).toEqual(['import_curl']);
	});

	it('keeps the credentials as project secrets, passes the project and shows the notes', async () => {
		new FakeNative().on('import_curl', ({ workspaceDir }) => {
			expect(workspaceDir).toBe('/w');
			return {
				requests: [{ name: 'GET x', method: 'GET', url: 'x', auth: { inline: { scheme: 'basic', username: 'a', valueRef: 'curl-basic-a' } } }],
				skipped: ['GET x: `-x http://p` is not carried into the request'],
				secrets: { 'curl-basic-a': 'pw' }
			};
		});
		const stored: string[] = [];
		await pasteCurl('curl -u a:pw -x http://p x', () => {}, async (name, value) => void stored.push(`${name}=${value}`), '/w');
		expect(stored).toEqual(['curl-basic-a=pw']);
		expect(toasts).toEqual(['warning: Some of the command was not carried over.']);
	});

	it('hands the import the store the user chose and records what it kept before the values left their requests', async () => {
		new FakeNative().on('import_curl', ({ keychain, projectId }) => {
			expect([keychain, projectId]).toEqual([true, 'p1']);
			return {
				requests: [{ name: 'GET x', method: 'GET', url: 'x', headers: { Cookie: '{{curl-cookie}}' } }],
				skipped: ['The keychain is not available on this desktop: the credentials were kept in the encrypted file.'],
				secrets: {},
				keptSecrets: ['curl-cookie'],
				secretStore: 'encrypted'
			};
		});
		const kept: unknown[] = [];
		const stored: string[] = [];
		await pasteCurl("curl -b 'sid=1' x", () => {}, async (name) => void stored.push(name), null, 'p1', {
			keychain: true,
			recordKept: (names, store) => kept.push(names, store)
		});
		expect(kept).toEqual([['curl-cookie'], 'encrypted']);
		expect(stored).toEqual([]);
	});

	it('reports nothing without variables and shows the failure text', async () => {
		new FakeNative().on('import_curl', ({ input }) => {
			if (input === 'curl') throw 'import failed: no URL found in curl command';
			return { requests: [{ name: 'GET x', method: 'GET', url: 'x' }], skipped: [], secrets: {} };
		});
		expect(await pasteCurl('curl x', () => {}, noSecrets)).toBeNull();
		expect(toasts).toEqual([]);
		expect(await pasteCurl('curl', () => {}, noSecrets)).toBe("Couldn't parse that curl command: import failed: no URL found in curl command");
		expect(variablesSentence(['A'])).toBe('Found a shell variable in the command: {{A}}.');
	});
});
