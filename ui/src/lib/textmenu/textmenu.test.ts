import { beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { guessVariableName, menuPosition, sanitizeIdentifier, secretNameOf, urlDecode, urlEncode } from './fieldText';
import { enabledEntries } from './textMenu.svelte';
import { SetVariableState, type SetVariableDeps } from './setVariable.svelte';

const JWT = 'eyJhbGciOiJIUzI1NiJ9' + '.eyJzdWIiOiIxMjM0NTY3ODkwIn0' + '.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U';

it.each([
	['  user id ', 'user_id'],
	['__a--b__', 'a_b'],
	['9lives', '_9lives'],
	['$$$', ''],
	['', '']
])('sanitizeIdentifier(%j) is %j', (text, name) => {
	expect(sanitizeIdentifier(text)).toBe(name);
});

it.each([
	['apiKey', 'API_KEY'],
	['x-auth token', 'X_AUTH_TOKEN'],
	['clientID2Secret', 'CLIENT_ID2_SECRET']
])('secretNameOf(%j) is %j', (text, name) => {
	expect(secretNameOf(text)).toBe(name);
});

it.each([
	['{"userId": ', 'userId'],
	['{"access-token": "Bearer ', 'access_token'],
	['userId: ', 'userId'],
	['config.api.key = "', 'config_api_key'],
	['Authorization: Token ', 'Authorization'],
	['just some text ', null],
	['userId: 1 and ', null]
])('guessVariableName(%j) is %j', (before, guess) => {
	expect(guessVariableName(before)).toBe(guess);
});

it.each([
	["a b/c?d=e&f!'()*~._-", "a%20b%2Fc%3Fd%3De%26f%21%27%28%29%2A~._-"],
	['é', '%C3%A9']
])('urlEncode(%j)', (text, encoded) => {
	expect(urlEncode(text)).toBe(encoded);
	expect(urlDecode(encoded)).toBe(text);
});

it.each(['abc%2', '%', '%zz', '%C3'])('urlDecode(%j) is not valid', (text) => {
	expect(urlDecode(text)).toBeNull();
});

it('keeps the menu clear of the right and bottom edges', () => {
	expect(menuPosition(10, 10, 1000, 800)).toEqual({ x: 10, y: 10 });
	expect(menuPosition(990, 790, 1000, 800)).toEqual({ x: 780, y: 520 });
});

it.each([
	[{ isField: true, readOnly: true, hasSelection: true }, ['copy', 'selectAll']],
	[{ isField: true, readOnly: true, hasSelection: false }, ['selectAll']],
	[{ isField: true, readOnly: false, hasSelection: false }, ['paste', 'selectAll']],
	[{ isField: false, readOnly: false, hasSelection: true }, ['cut', 'copy', 'selectAll']],
	[{ isField: true, readOnly: false, hasSelection: true }, ['cut', 'copy', 'paste', 'selectAll', 'urlEncode', 'urlDecode', 'setVariable']]
])('%o enables %o', (target, ids) => {
	const enabled = enabledEntries(target);
	expect(Object.keys(enabled).filter((id) => enabled[id as keyof typeof enabled])).toEqual(ids);
});

describe('Set as variable', () => {
	beforeEach(() => void new FakeNative());

	function deps(over: Partial<SetVariableDeps> = {}) {
		const log: string[] = [];
		const d: SetVariableDeps = {
			fieldUnchanged: () => true,
			projectOpen: () => true,
			storeSecret: async (name, _value, keychain) => void log.push(`secret ${name} ${keychain}`),
			setVariable: (name) => (log.push(`env ${name}`), { env: 'Default', created: true, unsaved: false }),
			replaceSelection: (text) => void log.push(`replace ${text}`),
			notify: (kind, message) => void log.push(`${kind}: ${message}`),
			saveHint: 'Ctrl+S',
			...over
		};
		return { d, log };
	}

	it('proposes a secret named after the row key for a flagged token', async () => {
		const state = new SetVariableState();
		await state.show({ value: JWT, before: '', rowKey: 'Authorization' }, true);
		expect([state.mode, state.name, state.keychain, state.kinds]).toEqual(['secret', 'AUTHORIZATION', true, ['genericJwt']]);
	});

	it('proposes an env variable named from the text before the selection', async () => {
		const state = new SetVariableState();
		await state.show({ value: '12345', before: 'userId: ' }, false);
		expect([state.mode, state.name]).toEqual(['env', 'userId']);
	});

	it.each([
		['', false, null],
		['a b', false, 'Use letters, digits and underscores — e.g. a_b.'],
		['$$', false, 'Use letters, digits and underscores — e.g. token.'],
		[' ok_1 ', true, null]
	])('name %j: valid %s', (name, valid, problem) => {
		const state = new SetVariableState();
		state.name = name;
		expect([state.valid, state.problem]).toEqual([valid, problem]);
	});

	it('stores a secret, then puts the reference in the field', async () => {
		const state = new SetVariableState();
		await state.show({ value: JWT, before: '"token": "' }, false);
		const { d, log } = deps();
		await state.submit(d);
		expect(log).toEqual(['secret TOKEN false', 'success: “TOKEN” stored in the encrypted store — no literal written to disk.', 'replace {{TOKEN}}']);
		expect(state.open).toBe(false);
	});

	it('reports a new environment and an unsaved collection environment', async () => {
		const state = new SetVariableState();
		await state.show({ value: '12345', before: 'userId=' }, false);
		const { d, log } = deps({ setVariable: () => ({ env: 'dev', created: true, unsaved: true }) });
		await state.submit(d);
		expect(log[0]).toBe('success: {{userId}} set in dev (new environment) — unsaved, press Ctrl+S');
	});

	it.each([
		[{ fieldUnchanged: () => false }, 'error: The field changed — select the value again.'],
		[{ setVariable: () => null }, 'error: No environment to write to — open a project first.']
	])('refuses and stores nothing: %s', async (over, message) => {
		const state = new SetVariableState();
		await state.show({ value: '12345', before: 'userId=' }, false);
		const { d, log } = deps(over);
		await state.submit(d);
		expect(log).toEqual([message]);
	});

	it('a failed secret write shows the error and leaves the field alone', async () => {
		const state = new SetVariableState();
		await state.show({ value: JWT, before: 'token=' }, false);
		const { d, log } = deps({ storeSecret: () => Promise.reject(new Error('locked')) });
		await state.submit(d);
		expect(log).toEqual(['error: Could not save: locked']);
		expect(state.busy).toBe(false);
	});
});
