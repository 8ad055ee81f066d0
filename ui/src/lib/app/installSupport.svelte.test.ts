import { afterEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { InstallSupportStore } from './installSupport.svelte';

let native: FakeNative;

afterEach(() => native.uninstall());

describe('InstallSupportStore', () => {
	it('holds the native answer', async () => {
		native = new FakeNative().on('update_install_supported', () => true);
		const store = new InstallSupportStore();
		await store.load();
		expect([store.supported, store.error]).toEqual([true, null]);
	});

	it('keeps the error text unchanged when the command fails', async () => {
		native = new FakeNative();
		const store = new InstallSupportStore();
		await store.load();
		expect([store.supported, store.error]).toEqual([
			null,
			'Command update_install_supported not found'
		]);
	});
});
