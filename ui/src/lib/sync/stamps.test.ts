import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { changedSinceReadError, FakeNative } from '$lib/ipc/fake';
import { ChainStore } from '$lib/chains/chains.svelte';
import { AuthProvidersStore } from '$lib/auth/providers.svelte';
import { RouteMatchersStore } from '$lib/routes/matchers.svelte';
import type { AuthProvider } from '$lib/auth/model';
import { ask } from '$lib/app/ask';

let native: FakeNative;
let asked: string[];
let answer: boolean;
const confirm = ask.confirm;
beforeEach(() => {
	native = new FakeNative();
	asked = [];
	ask.confirm = async (message) => {
		asked.push(message);
		return answer;
	};
});
afterEach(() => {
	native.uninstall();
	ask.confirm = confirm;
});

/** Each store of whole documents: how it lists, writes and saves what it listed. */
const kinds = [
	{
		kind: 'chain',
		list: 'chains_list',
		write: 'chain_write',
		record: { formatVersion: 3, name: 'Checkout', nodes: [], edges: [] },
		save: async (folder: string, record: Record<string, unknown>) => {
			const store = new ChainStore(() => {});
			await store.loadForProject(folder);
			store.select(String(record.name));
			store.touch();
			await store.saveDraft();
		},
		sent: (args: Record<string, unknown>) => args.chain
	},
	{
		kind: 'auth provider',
		list: 'auth_list',
		write: 'auth_write_provider',
		record: { name: 'Staff', kind: 'bearer', config: { token: 'x' } },
		save: async (folder: string, record: Record<string, unknown>) => {
			const store = new AuthProvidersStore(() => {});
			await store.loadForProject(folder);
			await store.save(store.find(String(record.name)) as AuthProvider, String(record.name));
		},
		sent: (args: Record<string, unknown>) => args.provider
	},
	{
		kind: 'route matcher',
		list: 'route_matchers_list',
		write: 'route_matcher_write',
		record: { name: 'gate', kind: 'nginx', config: '' },
		save: async (folder: string, record: Record<string, unknown>) => {
			const store = new RouteMatchersStore(() => {});
			await store.loadForProject(folder);
			await store.save(store.find(String(record.name))!, String(record.name));
		},
		sent: (args: Record<string, unknown>) => args.matcher
	}
];

describe('saves of whole documents', () => {
	it('hand back the stamp they listed, and ask before writing over a file changed since', async () => {
		for (const k of kinds) {
			for (const [changed, yes] of [
				[false, false],
				[true, false],
				[true, true]
			] as const) {
				const label = `${k.kind}, changed ${changed}, answer ${yes}`;
				answer = yes;
				asked = [];
				const writes: Record<string, unknown>[] = [];
				native.on(k.list, () => [{ ...k.record, stamp: 's1' }]);
				native.on(k.write, (args) => {
					writes.push(args);
					if (changed && args.stamp !== undefined) throw changedSinceReadError('/w/file.yaml');
					return 's2';
				});
				const saving = k.save('/w', k.record);
				if (changed && !yes) await expect(saving, label).rejects.toThrow('Not saved: ');
				else await expect(saving, label).resolves.toBeUndefined();
				expect(writes.map((w) => w.stamp), label).toEqual(changed ? (yes ? ['s1', undefined] : ['s1']) : ['s1']);
				// The stamp rides beside the document, never in it.
				expect(Object.hasOwn(k.sent(writes[0]!) as object, 'stamp'), label).toBe(false);
				expect(asked.length, label).toBe(changed ? 1 : 0);
				if (changed) expect(asked[0], label).toMatch(/changed on disk since this window read it .* Save this window's copy over it\?$/);
			}
		}
	});
});
