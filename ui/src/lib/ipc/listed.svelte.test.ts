import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { chainsList, routeParseGateway, routePreview, runChain } from '$lib/ipc/commands';
import { ChainStore } from '$lib/chains/chains.svelte';
import type { Chain } from '$lib/chains/model';
import { AuthProvidersStore } from '$lib/auth/providers.svelte';
import { RouteMatchersStore } from '$lib/routes/matchers.svelte';

let native: FakeNative;
const handed: Record<string, unknown> = {};

// The native side reads a record by its own fields and refuses any other, as here.
const strict = (cmd: string, field: string) =>
	native.on(cmd, (args) => {
		const record = args[field] as Record<string, unknown>;
		handed[cmd] = { record, stamp: args.stamp };
		if (Object.hasOwn(record, 'stamp')) throw `invalid args \`${field}\` for command \`${cmd}\`: unknown field \`stamp\``;
		return cmd === 'run_chain' ? { nodes: [], variables: {}, status: 'passed', failures: [] } : 'written-stamp';
	});

const chain: Chain = { formatVersion: 3, name: 'Login flow', nodes: [], edges: [] };
const provider = { name: 'partner', kind: 'oauth2', oauth: { grant: 'clientCredentials', clientId: 'c', tokenUrl: 'http://h/t' } };
const matcher = { name: 'edge', kind: 'nginx', config: '' };

beforeEach(() => {
	native = new FakeNative();
	for (const key of Object.keys(handed)) delete handed[key];
	native
		.on('chains_list', () => [{ ...chain, stamp: 'chain-stamp' }])
		.on('auth_list', () => [{ ...provider, stamp: 'provider-stamp' }])
		.on('route_matchers_list', () => [{ ...matcher, stamp: 'matcher-stamp' }]);
	strict('run_chain', 'chain');
	strict('chain_write', 'chain');
	strict('auth_write_provider', 'provider');
	strict('route_matcher_write', 'matcher');
	strict('route_parse_gateway', 'matcher');
	strict('route_preview', 'matcher');
});
afterEach(() => native.uninstall());

// WHAT THE PAGE DOES WITH A LISTED RECORD | THE COMMAND IT REACHES | THE STAMP THE COMMAND IS HANDED BACK
const roads: [string, () => Promise<unknown>, string, string | undefined][] = [
	[
		"a send's pre-run chain, taken from the listing",
		async () => runChain({ chain: (await chainsList<Chain>('/p')).find((c) => c.name === 'Login flow')!, envVariables: {}, workspaceDir: '/p', projectId: null }, () => {}),
		'run_chain',
		undefined
	],
	[
		'the chain editor run',
		async () => {
			const store = new ChainStore(() => {});
			await store.loadForProject('/p');
			store.select('Login flow');
			return runChain({ chain: $state.snapshot(store.draft!), envVariables: {}, workspaceDir: '/p', projectId: null }, () => {});
		},
		'run_chain',
		undefined
	],
	[
		'a chain saved',
		async () => {
			const store = new ChainStore(() => {});
			await store.loadForProject('/p');
			await store.save(store.find('Login flow')!);
		},
		'chain_write',
		'chain-stamp'
	],
	[
		'an auth provider saved',
		async () => {
			const store = new AuthProvidersStore(() => {});
			await store.loadForProject('/p');
			await store.save(store.find('partner')!);
		},
		'auth_write_provider',
		'provider-stamp'
	],
	[
		'a route matcher saved',
		async () => {
			const store = new RouteMatchersStore(() => {});
			await store.loadForProject('/p');
			await store.save(store.find('edge')!);
		},
		'route_matcher_write',
		'matcher-stamp'
	],
	[
		'a route matcher read for its gateway',
		async () => {
			const store = new RouteMatchersStore(() => {});
			await store.loadForProject('/p');
			await routeParseGateway($state.snapshot(store.find('edge')));
		},
		'route_parse_gateway',
		undefined
	],
	[
		'a route matcher previewed',
		async () => {
			const store = new RouteMatchersStore(() => {});
			await store.loadForProject('/p');
			await routePreview($state.snapshot(store.find('edge')), null, []);
		},
		'route_preview',
		undefined
	]
];

describe('a record the page read with the stamp of its file', () => {
	it.each(roads)('reaches the command with its own fields only: %s', async (_, road, cmd, stamp) => {
		await road();
		const { record, stamp: given } = handed[cmd] as { record: Record<string, unknown>; stamp: unknown };
		expect(Object.hasOwn(record, 'stamp')).toBe(false);
		expect(record.name).toBeTypeOf('string');
		expect(given).toBe(stamp);
	});
});
