import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { setToastSink, type ToastSink } from '$lib/app/toast';
import { convertRequestVariables, convertShellVariables, pasteCurl, variablesSentence } from './curl';
import type { Request } from './request';

let toasts: string[];
let previousSink: ToastSink;
beforeEach(() => {
	toasts = [];
	previousSink = setToastSink((kind, message) => toasts.push(`${kind}: ${message}`));
});
afterEach(() => setToastSink(previousSink));

describe('shell variable conversion', () => {
	it.each([
		['Bearer $TOKEN', 'Bearer {{TOKEN}}', ['TOKEN']],
		['${HOST}/a', '{{HOST}}/a', ['HOST']],
		['${A:-x} ${B=y} ${C+z} ${D?w} ${E-v} ${F:=u}', '{{A}} {{B}} {{C}} {{D}} {{E}} {{F}}', ['A', 'B', 'C', 'D', 'E', 'F']],
		['$env:API_KEY and $env', '{{API_KEY}} and {{env}}', ['API_KEY', 'env']],
		['%USERPROFILE%\\x', '{{USERPROFILE}}\\x', ['USERPROFILE']],
		['$_a1-$1-$ -${1x}', '{{_a1}}-$1-$ -${1x}', ['_a1']],
		['caf%C3%A9 and %E2%82%AC', 'caf%C3%A9 and %E2%82%AC', []],
		['%20x% 100%', '%20x% 100%', []],
		['{{kept}} $X$X', '{{kept}} {{X}}{{X}}', ['X']]
	])('%s', (text, converted, names) => {
		const found = new Set<string>();
		expect(convertShellVariables(text, found)).toBe(converted);
		expect([...found]).toEqual(names);
	});

	it('converts the URL, query and header values and a text body, not names or file bodies', () => {
		const found = new Set<string>();
		const request: Request = {
			name: 'POST $BASE/x',
			method: 'POST',
			url: '$BASE/x',
			query: { $q: '$Q' },
			headers: { Authorization: 'Bearer ${TOKEN}' },
			body: { contentType: 'application/json', content: '{"id":"%ID%"}' }
		};
		expect(convertRequestVariables(request, found)).toEqual({
			name: 'POST $BASE/x',
			method: 'POST',
			url: '{{BASE}}/x',
			query: { $q: '{{Q}}' },
			headers: { Authorization: 'Bearer {{TOKEN}}' },
			body: { contentType: 'application/json', content: '{"id":"{{ID}}"}' }
		});
		expect([...found]).toEqual(['BASE', 'Q', 'TOKEN', 'ID']);
		const file: Request = { name: 'f', method: 'POST', url: 'x', body: { contentType: 'a/b', content: '$F', kind: 'file', filePath: '$P' } };
		expect(convertRequestVariables(file, new Set()).body).toEqual(file.body);
	});
});

const noSecrets = async () => {};

describe('the welcome paste', () => {
	it('opens each request with our references and reports the variables in a toast', async () => {
		const native = new FakeNative().on('import_curl', ({ input }) => {
			expect(input).toBe("curl -H 'Authorization: Bearer $TOKEN' $HOST/a\ncurl $HOST/b");
			return {
				requests: [
					{ name: 'GET $HOST/a', method: 'GET', url: '$HOST/a', headers: { Authorization: 'Bearer $TOKEN' } },
					{ name: 'GET $HOST/b', method: 'GET', url: '$HOST/b' }
				],
				skipped: [],
				secrets: {}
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
