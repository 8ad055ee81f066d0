import { afterEach, beforeEach, expect, it } from 'vitest';
import { setToastSink, type ToastKind } from '$lib/app/toast';
import { KeyValueFile } from '$lib/ipc';
import { FakeNative } from '$lib/ipc/fake';
import { settings } from '$lib/settings/settings.svelte';
import { KEYCHAIN_FALLBACK_TEXT, SecretNamesStore } from './secretNames.svelte';
import { SecretRefState, plainlyNotAName, storeAsSecret } from './secretRef.svelte';

let native: FakeNative;
let toasts: [ToastKind, string][];
let names: SecretNamesStore;
let name: string;
let ref: SecretRefState;

beforeEach(async () => {
	native = new FakeNative().withStores();
	native.saved.set('settings.json', { 'secretNames:p1': ['API_KEY'] });
	toasts = [];
	setToastSink((kind, message) => toasts.push([kind, message]));
	names = new SecretNamesStore(new KeyValueFile('settings.json', { autoSave: true }));
	await names.loadForProject('p1');
	name = '';
	ref = new SecretRefState(() => name, names);
});
afterEach(() => {
	native.uninstall();
	settings.update({ secretStore: 'keychain' });
});

it.each<[string, string, string | null]>([
	['', 'Set value…', null],
	[
		' API_KEY ',
		'Replace value',
		"A value is stored for API_KEY in this project's secret store — only the name is written to the file."
	],
	[
		'NEW',
		'Set value…',
		'No value stored for NEW yet in this project. The send will fail naming this reference until you set one.'
	]
])('describes the name %j', (typed, label, line) => {
	name = typed;
	expect([ref.buttonLabel, ref.statusLine]).toEqual([label, line]);
});

it('saves to the store preselected by the settings and closes the editor', async () => {
	native.on('secret_set', () => null);
	settings.update({ secretStore: 'encrypted' });
	name = 'NEW';
	ref.open();
	expect(ref.keychain).toBe(false);
	ref.value = 's3cret';
	await ref.save();
	expect(native.argsOf('secret_set')).toEqual([{ projectId: 'p1', key: 'NEW', value: 's3cret', keychain: false }]);
	expect(toasts).toEqual([['success', 'Secret "NEW" saved to the encrypted file']]);
	expect([ref.editing, ref.value, ref.buttonLabel]).toEqual([false, '', 'Replace value']);
});

it('reports a failed save and keeps the editor open', async () => {
	native.on('secret_set', () => {
		throw 'keychain locked';
	});
	name = 'NEW';
	ref.open();
	ref.value = 'v';
	await ref.save();
	expect(toasts).toEqual([['error', 'Could not save secret: keychain locked']]);
	expect(ref.editing).toBe(true);
});

it('tells the caller of the saved name, once the value is stored', async () => {
	native.on('secret_set', () => null);
	const told: string[] = [];
	const field = new SecretRefState(() => ' NEW ', names, (saved) => told.push(saved));
	field.open();
	field.value = 'v';
	await field.save();
	expect(told).toEqual(['NEW']);
});

it('offers the encrypted file when the desktop has no keychain, and saves there on request', async () => {
	native.on('secret_set', ({ keychain }) => {
		if (keychain) throw 'the keychain is not available on this desktop: no Secret Service answers (The name org.freedesktop.secrets was not provided by any .service files)';
		return null;
	});
	name = 'NEW';
	ref.open();
	ref.value = 'v';
	await ref.save();
	expect([ref.keychainMissing, ref.editing, toasts]).toEqual([true, true, []]);
	await ref.saveToFile();
	expect(native.argsOf('secret_set').map((a) => a.keychain)).toEqual([true, false]);
	expect(toasts).toEqual([['success', 'Secret "NEW" saved to the encrypted file']]);
	expect([ref.keychainMissing, ref.editing]).toEqual([false, false]);
});

it('offers no names and saves nothing once the project is closed', async () => {
	names.clear();
	name = 'API_KEY';
	ref.open();
	ref.value = 'v';
	await ref.save();
	expect([names.names, ref.buttonLabel, native.argsOf('secret_set'), toasts]).toEqual([[], 'Set value…', [], []]);
});

it('tells a value pasted where a secret\'s name goes from a name', () => {
	const cases: [string, boolean][] = [
		['API_TOKEN', false],
		[' github-token ', false],
		['x'.repeat(64), false],
		['eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig', true],
		['two words', true],
		['x'.repeat(65), true]
	];
	for (const [text, value] of cases) expect(plainlyNotAName(text), text).toBe(value);
});

it('stores a pasted value as a new secret, in the encrypted file when the desktop has no keychain', async () => {
	native.on('secret_set', ({ keychain }) => {
		if (keychain) throw 'the keychain is not available on this desktop: no Secret Service answers';
		return null;
	});
	expect(await storeAsSecret(' TOKEN ', 'a.b.c', names)).toBe('Secret "TOKEN" saved to the encrypted file: the keychain is not available on this desktop');
	expect(native.argsOf('secret_set')).toEqual([
		{ projectId: 'p1', key: 'TOKEN', value: 'a.b.c', keychain: true },
		{ projectId: 'p1', key: 'TOKEN', value: 'a.b.c', keychain: false }
	]);
	expect(names.names).toContain('TOKEN');
});

it('says once that the desktop has no keychain when the native side kept a value in the encrypted file instead', async () => {
	native.on('secret_set', ({ keychain }) => (keychain ? { store: 'encrypted' } : null));
	native.on('secret_store', () => 'encrypted');
	for (const typed of ['FIRST', 'SECOND']) {
		name = typed;
		ref.open();
		ref.value = 'v';
		await ref.save();
	}
	expect(toasts).toEqual([
		['info', KEYCHAIN_FALLBACK_TEXT],
		['success', 'Secret "FIRST" saved to the encrypted file'],
		['success', 'Secret "SECOND" saved to the encrypted file']
	]);
	expect(names.keychainInUse).toBe('encrypted');
	expect(names.names).toEqual(['API_KEY', 'FIRST', 'SECOND']);
	expect(await storeAsSecret('THIRD', 'a.b.c', names)).toBe('Secret "THIRD" saved to the encrypted file');
	expect(native.argsOf('secret_set').map((a) => a.keychain)).toEqual([true, true, true]);
	const fresh = new SecretNamesStore(new KeyValueFile('settings.json', { autoSave: true }));
	expect(await fresh.probe()).toBe('encrypted');
});
