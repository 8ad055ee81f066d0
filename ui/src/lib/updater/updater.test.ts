import { afterEach, describe, expect, it, vi } from 'vitest';
import { setToastSink, type ToastSink } from '$lib/app/toast';
import { compareVersions } from './version';
import { UpdaterStore, type UpdaterShell } from './updater.svelte';

describe('compareVersions', () => {
	it.each([
		['1.2', '1.2.0', 0],
		['v1.2.3', '1.2.3', 0],
		[' 1.2.3 ', '1.2.4', -1],
		['1.10.0', '1.9.9', 1],
		['2.0.0', '10.0.0', -1],
		['1.2.0-beta', '1.2.0', -1],
		['1.2.0', '1.2.0-rc.1', 1],
		['1.2.0-alpha', '1.2.0-alpha.1', -1],
		['1.2.0-alpha.2', '1.2.0-alpha.10', -1],
		['1.2.0-1', '1.2.0-alpha', -1],
		['1.2.0-beta', '1.2.0-alpha', 1],
		['0.1.0-preview.11', '0.1.0-preview.9', 1],
		['1.x.3', '1.0.3', 0]
	])('%s against %s is %i', (a, b, order) => {
		expect(compareVersions(a, b)).toBe(order);
		expect(compareVersions(b, a)).toBe(-order || 0);
	});
});

function shell(over: Partial<UpdaterShell> = {}): UpdaterShell & { announced: string[] } {
	const announced: string[] = [];
	return {
		announced,
		version: async () => '1.0.0',
		installSupported: async () => true,
		check: async () => null,
		downloadAndInstall: async () => {},
		restart: async () => {},
		signedMinVersion: async () => null,
		openDownloads: async () => {},
		announce: (v) => announced.push(v),
		notifyAvailable: () => {},
		...over
	};
}

let toasts: string[] = [];
let previous: ToastSink | undefined;
const catchToasts = () => {
	toasts = [];
	previous = setToastSink((kind, message) => toasts.push(`${kind}: ${message}`));
};
afterEach(() => {
	if (previous) setToastSink(previous);
});

describe('UpdaterStore', () => {
	it('answers a silent check without a toast and a manual one with the current version', async () => {
		catchToasts();
		const store = new UpdaterStore(shell());
		await store.init();
		await store.check(true);
		expect(store.upToDate).toBe(true);
		expect(toasts).toEqual([]);
		await store.check();
		expect(toasts).toEqual(["success: You're on the latest version (1.0.0)"]);
	});

	it('keeps an update it found, announces it and installs it, then restarts', async () => {
		catchToasts();
		const restart = vi.fn(async () => {});
		const install = vi.fn(async () => {});
		const s = shell({ check: async () => ({ version: '1.1.0' }), downloadAndInstall: install, restart });
		const store = new UpdaterStore(s);
		await store.init();
		await store.check(true);
		expect(store.available).toBe(true);
		expect(s.announced).toEqual(['1.1.0']);
		await store.install();
		expect(install).toHaveBeenCalledOnce();
		expect(restart).toHaveBeenCalledOnce();
	});

	it('does not restart over tabs whose edits the user keeps', async () => {
		catchToasts();
		const restart = vi.fn(async () => {});
		const store = new UpdaterStore(shell({ check: async () => ({ version: '1.1.0' }), restart }));
		store.settle = async () => false;
		await store.init();
		await store.check(true);
		await store.install();
		expect(restart).not.toHaveBeenCalled();
		expect(toasts).toEqual(['info: The update is installed and takes effect the next time Morvane starts']);
	});

	it('reports failures of checking and of installing', async () => {
		catchToasts();
		const store = new UpdaterStore(shell({ check: async () => Promise.reject(new Error('offline')) }));
		await store.check();
		expect([store.status, store.error]).toEqual(['error', 'offline']);
		await store.install();
		expect(toasts).toEqual(['error: Update check failed: offline', 'error: No update available to install']);
	});

	it('opens the download page instead of installing where self-update is not supported', async () => {
		const open = vi.fn(async () => {});
		const store = new UpdaterStore(shell({ installSupported: async () => false, openDownloads: open }));
		await store.init();
		await store.install();
		expect(open).toHaveBeenCalledOnce();
	});

	it.each([
		['a signed minimum above the running version', async () => '1.5.0', '1.5.0'],
		['a minimum at the running version', async () => '1.0.0', null],
		['a pre-release of the running version', async () => '1.0.0-rc.1', null],
		['a feed without a minimum', async () => null, null],
		['a feed whose signature did not verify', async () => Promise.reject(new Error('bad signature')), null]
	])('enforces %s: %s', async (_name, signedMinVersion, forced) => {
		const check = vi.fn(async () => null);
		const store = new UpdaterStore(shell({ signedMinVersion, check }));
		await store.init();
		await store.enforceMinimum();
		expect(store.forcedMinVersion).toBe(forced);
		expect(check).toHaveBeenCalledTimes(forced ? 1 : 0);
	});

	it('enforces nothing while the running version is unknown', async () => {
		const signedMinVersion = vi.fn(async () => '9.0.0');
		const store = new UpdaterStore(shell({ signedMinVersion, version: async () => Promise.reject(new Error('x')) }));
		await store.init();
		await store.enforceMinimum();
		expect(signedMinVersion).not.toHaveBeenCalled();
		expect(store.forced).toBe(false);
	});
});
