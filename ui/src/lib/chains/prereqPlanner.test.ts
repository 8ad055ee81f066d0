import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { ChainStore, chainSlug } from './chains.svelte';
import { bindingAuth, createPlannedChain } from './prereqPlanner';
import type { Chain } from './model';

const planned: Chain = { formatVersion: 3, name: 'pet-prerequisites', nodes: [], edges: [] };

describe('prerequisite planner in the page', () => {
	let native: FakeNative;
	let disk: Map<string, Chain>;

	beforeEach(() => {
		native = new FakeNative();
		disk = new Map([['Taken', { ...planned, name: 'Taken' }]]);
		native.on('chains_list', () => [...disk.values()]);
		native.on('chain_write', ({ chain }) => {
			const c = chain as Chain;
			disk.set(chainSlug(c.name), c);
			return null;
		});
	});
	afterEach(() => native.uninstall());

	const store = async () => {
		const s = new ChainStore(() => {});
		await s.loadForProject('/ws');
		return s;
	};

	it.each([
		['the planned name', '  ', 'pet-prerequisites'],
		['a chosen name, trimmed', ' Setup ', 'Setup']
	])('saves under %s', async (_, name, saved) => {
		const s = await store();
		expect(await createPlannedChain(s, planned, name)).toEqual({ ok: true, name: saved, text: `Created chain "${saved}"` });
		expect(s.find(saved)).not.toBeNull();
	});

	it('refuses a taken name before writing anything', async () => {
		const s = await store();
		const writes = () => native.calls.filter((c) => c.cmd === 'chain_write').length;
		expect(await createPlannedChain(s, planned, 'Taken')).toEqual({ ok: false, text: 'A chain named "Taken" already exists' });
		expect(writes()).toBe(0);
	});

	it('opens for one endpoint and forgets it when the project changes', async () => {
		const s = await store();
		const seen: string[] = [];
		s.planPrerequisitesFor('petstore', 'POST /pets', (n) => seen.push(n));
		expect(s.prereqTarget?.endpointId).toBe('POST /pets');
		s.prereqTarget?.onCreated?.('x');
		expect(seen).toEqual(['x']);
		await s.loadForProject('/other');
		expect(s.prereqTarget).toBeNull();
	});

	it.each([
		['no provider', { auth: undefined }, null],
		['the default sender', { auth: { provider: 'idp', defaultSender: 'svc' } }, { provider: 'idp', sender: 'svc' }],
		['a rule with none', { auth: { provider: 'idp', rules: [{ match: '/pets*', none: true }] } }, null],
		['a rule naming another provider', { auth: { provider: 'idp', rules: [{ match: '/pets*', provider: 'other' }] } }, { provider: 'other' }]
	])('binds auth with %s', (_, provider, want) => {
		const endpoint = { request: { url: '{{baseUrl}}/pets', method: 'POST' } };
		expect(bindingAuth(provider as never, endpoint as never)).toEqual(want);
	});
});
