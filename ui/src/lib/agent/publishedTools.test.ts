import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative, hostNamesForTests, readHostsForTests } from '$lib/ipc/fake';
import { projects } from '$lib/projects/projects.svelte';
import { settings } from '$lib/settings/settings.svelte';
import type { ResolvedEndpoint } from '$lib/providers/endpoints';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import type { Request } from '$lib/tabs/request';
import { agentApprovals } from './approvals.svelte';
import { sourceOf } from './publishPlanner';
import { PublishedToolsStore, type PublishedLinks } from './publishedTools.svelte';
import { toolStores } from './stores';
import type { AgentCall } from './types';

const order: ResolvedEndpoint = {
	request: { name: 'updateOrder', method: 'PUT', url: 'http://shop.test/orders/{{id}}', headers: { Accept: 'application/json' }, query: { v: '1' } },
	path: '/orders/{id}',
	parameters: [
		{ name: 'id', location: 'path', required: true, schemaType: 'integer' },
		{ name: 'X-Trace', location: 'header', required: false, schemaType: 'string' },
		{ name: 'q', location: 'query', required: false, schemaType: 'string' }
	],
	bodyDoc: { contentType: 'application/vnd.shop+json', required: false, fields: [] }
};
const list: ResolvedEndpoint = { request: { name: 'listOrders', method: 'GET', url: 'http://shop.test/orders' }, path: '/orders' };

const provider = (publish: Record<string, unknown> = { enabled: true, sender: 'alice' }): ApiProvider =>
	({ id: 'shop', name: 'Shop', endpoints: [order, list], publish, auth: { provider: 'Acme', rules: [] } }) as unknown as ApiProvider;

let providers: ApiProvider[];
let sent: { request: Request; pathVars: Record<string, string>; detail: Record<string, unknown> }[];
let store: PublishedToolsStore;

const call = (name: string, args: Record<string, unknown>): AgentCall => ({ id: `c-${name}`, kind: 'tool', name, args, client: 'claude', clientVersion: null, session: null, agentSession: null });

const nativeHosts = toolStores.hosts;
const nativeHostNames = toolStores.hostNames;
let native: FakeNative | null = null;

beforeEach(async () => {
	toolStores.hosts = readHostsForTests;
	toolStores.hostNames = hostNamesForTests;
	providers = [provider()];
	sent = [];
	// What the reply keeps of the send's credentials is the native redactor's matter.
	native = new FakeNative().on('hide_sent_credentials', ({ response }) => response);
	const links: PublishedLinks = {
		providers: () => providers,
		sources: () => providers.map(sourceOf),
		examples: async () => new Map(),
		publish: async () => ({ rejected: [{ name: 'listOrders', reason: 'taken' }] }),
		send: async (request, _p, _e, pathVars, detail) => {
			sent.push({ request, pathVars, detail });
			return { response: { status: 200, headers: { 'set-cookie': 'a=b' }, body: '{"ok":true}', duration_ms: 7 }, error: null, auth: { provider: 'Acme', sender: 'alice' }, spec: null, runId: 3 };
		},
		jq: async (_input, filters) => filters.map(() => ({ outputs: [true] })),
		now: () => 42
	};
	store = new PublishedToolsStore(links);
	await store.refresh();
	projects.projects = [{ id: 'p', name: 'P', createdAt: 0, lastOpenedAt: 0 } as (typeof projects.projects)[number]];
	projects.activeId = 'p';
	settings.update({ agentApprovalMode: 'auto' });
});
afterEach(() => {
	toolStores.hosts = nativeHosts;
	toolStores.hostNames = nativeHostNames;
	native?.uninstall();
	native = null;
	projects.activeId = null;
	settings.update({ agentApprovalMode: 'balanced' });
	agentApprovals.reset();
});

describe('a published call', () => {
	it('places path, header and query arguments, and sends an object body pretty-printed as its sender', async () => {
		const context: Record<string, unknown> = {};
		const answer = await store.dispatch(call('updateOrder', { id: 7, 'X-Trace': 't-1', q: 'x', extra: [1, 2], body: { a: 1 }, _response: { verbose: true } }), context);
		expect(sent).toHaveLength(1);
		const { request, pathVars, detail } = sent[0]!;
		expect(pathVars).toEqual({ id: '7' });
		expect(request.headers).toEqual({ Accept: 'application/json', 'X-Trace': 't-1' });
		expect(request.query).toEqual({ v: '1', q: 'x', extra: '1,2' });
		expect(request.body).toEqual({ contentType: 'application/vnd.shop+json', content: '{\n  "a": 1\n}' });
		expect(request.auth).toEqual({ provider: 'Acme', sender: 'alice' });
		expect(detail).toEqual({ client: 'claude', tool: 'updateOrder', published: 'updateOrder', host: 'shop.test' });
		// The headers as the native redactor answered them, with nothing of the page's own on top.
		expect(answer).toMatchObject({ status: 200, durationMs: 7, runId: 3, body: '{"ok":true}', headers: { 'set-cookie': 'a=b' } });
		expect(context).toMatchObject({ summary: 'updateOrder — PUT /orders/{id} on Shop as alice', detail: { kind: 'send', as: { provider: 'Acme', sender: 'alice' } } });
	});

	it.each<[string, unknown, string]>([
		['an empty list', [], '"_response" must be an object'],
		['null', null, '"_response" must be an object'],
		['a bad option', { bodyMode: 'all' }, '"bodyMode" must be one of full, summary, none']
	])('refuses shaping given as %s before any card', async (_, shaping, message) => {
		settings.update({ agentApprovalMode: 'ask' });
		await expect(store.dispatch(call('updateOrder', { id: 1, _response: shaping }), {})).rejects.toThrow(message);
		expect(agentApprovals.pending).toEqual([]);
		expect(sent).toEqual([]);
	});

	it('fails after approval once the provider is gone or the endpoint left the spec', async () => {
		providers = [];
		await expect(store.dispatch(call('updateOrder', { id: 1 }), {})).rejects.toThrow('the provider behind "updateOrder" is no longer open');
		providers = [{ ...provider(), endpoints: [list] } as ApiProvider];
		await expect(store.dispatch(call('updateOrder', { id: 1 }), {})).rejects.toThrow('"updateOrder" no longer exists in Shop — the spec changed under the published catalogue');
		await expect(store.dispatch(call('nope', {}), {})).rejects.toThrow('unknown tool: nope');
	});
});

describe('the published listing', () => {
	it('offers what the registry took, the same by provider name and id, with every refusal', () => {
		const byName = store.listTool({ provider: 'Shop' });
		expect(byName).toEqual({
			providers: [{ providerId: 'shop', providerName: 'Shop', tools: [{ name: 'updateOrder', method: 'PUT', path: '/orders/{id}', readOnly: false, exampleFromHistory: false }] }],
			total: 1,
			refused: [{ name: 'listOrders', reason: 'taken' }]
		});
		expect(store.listTool({ provider: 'shop' })).toEqual(byName);
		expect(store.listTool({ provider: 'Other' })).toEqual({ providers: [], total: 0, refused: [{ name: 'listOrders', reason: 'taken' }] });
		expect(store.has('listOrders')).toBe(true);
		expect(store.lastPublished).toBe(42);
	});

	it('keeps the earlier refusals when a publish fails, and switching off forgets the plan', async () => {
		store.links.publish = async () => {
			throw new Error('down');
		};
		providers = [provider({ enabled: false })];
		await store.refresh();
		expect(store.count).toBe(0);
		expect(store.rejected).toEqual([{ name: 'listOrders', reason: 'taken' }]);
		expect(store.busy).toBe(false);
	});
});

describe('the automatic refresh', () => {
	it('republishes half a second after the signature last changed, not for a change inside an endpoint', async () => {
		vi.useFakeTimers();
		try {
			const published: number[] = [];
			const live = { list: [provider()] };
			const watched = new PublishedToolsStore({
				...store.links,
				providers: () => live.list,
				sources: () => live.list.map(sourceOf),
				publish: async (tools) => {
					published.push((tools as unknown[]).length);
					return { rejected: [] };
				}
			});
			watched.watchTick();
			await vi.advanceTimersByTimeAsync(499);
			expect(published).toEqual([]);
			await vi.advanceTimersByTimeAsync(1);
			expect(published).toEqual([2]);
			live.list[0]!.publish = { enabled: true, readOnly: true };
			watched.watchTick();
			await vi.advanceTimersByTimeAsync(300);
			live.list[0]!.publish = { enabled: true, readOnly: true, prefix: 'shop' };
			watched.watchTick();
			await vi.advanceTimersByTimeAsync(499);
			expect(published).toEqual([2]);
			await vi.advanceTimersByTimeAsync(1);
			expect(published).toEqual([2, 1]);
			live.list[0]!.endpoints = live.list[0]!.endpoints.map((e) => ({ ...e, summary: 'renamed' }));
			watched.watchTick();
			await vi.advanceTimersByTimeAsync(1000);
			expect(published).toEqual([2, 1]);
		} finally {
			vi.useRealTimers();
		}
	});
});
