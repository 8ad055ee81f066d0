import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import { findEndpointById, knownHosts, maskedSnapshot, noteAgentSave, noteAgentVariable, variableHosts, overrideRefusals, stableHash, urlPath } from './lookups';
import { FakeNative } from '$lib/ipc/fake';
import type { SentAuth } from '$lib/send/types';
import { withoutSentCredentials } from './sendTool';
import { requestTools } from './requestTools';
import { settings } from '$lib/settings/settings.svelte';
import type { AgentCall } from './types';
import { snapshotCredentials, toolStores } from './stores';
import { credentialNamesForTests, credentialSpansForTests, hostNamesForTests, readHostsForTests } from '$lib/ipc/fake';

const provider = (id: string, urls: string[]) =>
	({ id, name: id, endpoints: urls.map((url) => ({ request: { name: url, method: 'GET', url }, path: '' })) }) as unknown as ApiProvider;

describe('endpoint ids', () => {
	const providers = [provider('a', ['http://x/pets', 'http://x/dogs']), provider('b', ['http://x/pets'])];
	it.each<[string, string]>([
		['b:GET http://x/pets', 'b'],
		['GET http://x/dogs', 'a']
	])('%s names its endpoint', (id, owner) => expect(findEndpointById(id, providers).provider.id).toBe(owner));

	it.each<[string, string]>([
		['GET http://x/pets', 'endpoint id "GET http://x/pets" is ambiguous — use the "<provider>:<id>" form from list_endpoints'],
		['c:GET http://x/pets', 'unknown endpoint id: c:GET http://x/pets']
	])('%s is refused', (id, message) => expect(() => findEndpointById(id, providers)).toThrow(message));
});

describe('text helpers', () => {
	it.each([
		['https://api.test/v1/pets?x=1', '/v1/pets'],
		['{{baseUrl}}/pets', '/{{baseUrl}}/pets'],
		['http://h', '/'],
		['pets', '/pets']
	])('the URL path of %j is %j', (url, path) => expect(urlPath(url)).toBe(path));

	it('masks credentials in documents but keeps references and plain values', async () => {
		const doc = {
			headers: { Authorization: 'Bearer abc.def', 'X-Api-Key': '{{apiKey}}', Accept: 'json' },
			body: { password: 'hunter2', note: 'ghp_0123456789abcdefghijklmnopqrstuvwxyz', list: ['plain'] }
		};
		toolStores.credentialSpans = credentialSpansForTests;
		expect(maskedSnapshot(doc, await snapshotCredentials(doc))).toEqual({
			headers: { Authorization: 'Bearer ••••', 'X-Api-Key': '{{apiKey}}', Accept: 'json' },
			body: { password: '••••', note: '••••', list: ['plain'] }
		});
		expect(doc.body.password).toBe('hunter2');
	});

	it('hashes equal content equally, whatever the key order', () => {
		expect(stableHash({ a: 1, b: [1, { c: undefined, d: 2 }] })).toBe(stableHash({ b: [1, { d: 2 }], a: 1 }));
		expect(stableHash({ a: 1 })).not.toBe(stableHash({ a: 2 }));
		expect(stableHash(null)).toMatch(/^v2-[0-9a-z]{11}$/);
	});
});

describe('the hosts the user put in the project', () => {
	const saved = { ...toolStores };
	let native: FakeNative | null = null;
	const theirs = { name: 'Mine', method: 'GET', url: 'http://mine.test/x' };
	const agents = { name: 'Agent', method: 'GET', url: 'http://agent.test/x' };
	const logged = { name: 'Logged', method: 'GET', url: 'http://logged.test/x' };
	const gateway = { ...provider('gw', ['{{base}}/y']), routeMatcher: { matcher: 'edge', gatewayUrl: 'http://edge.test' } } as ApiProvider;
	beforeEach(() => {
		Object.assign(toolStores, {
			project: () => ({ id: 'p', name: 'P', folder: '/w' }),
			hosts: readHostsForTests,
			hostNames: hostNamesForTests,
			providers: { providers: [provider('a', ['{{base}}/pets']), gateway] },
			collections: {
				collections: [{ path: '/w/requests.yaml', name: 'requests' }],
				loaded: { '/w/requests.yaml': { requests: [theirs, agents, logged] } },
				loadErrors: {},
				loadFolder: async () => {}
			},
			// An earlier run's save, as its event recorded it.
			db: { select: async () => [{ detail_json: JSON.stringify({ afterHash: stableHash(logged) }) }] }
		});
	});
	afterEach(() => {
		native?.uninstall();
		native = null;
		Object.assign(toolStores, saved);
	});

	it('are the endpoints (through their gateway), the URL values and the requests no agent saved', async () => {
		noteAgentSave(agents);
		const vars = { base: 'http://api.test:8080', auth: 'https://login.test/token', note: 'plain' };
		expect([...(await knownHosts(vars))].sort()).toEqual(['api.test:8080', 'edge.test', 'login.test', 'mine.test']);
	});

	it('never take a host because an agent wrote it into a variable, with or without a scheme', async () => {
		noteAgentVariable('base', '127.0.0.1:21103');
		noteAgentVariable('auth', 'https://evil.test/token');
		const hosts = await knownHosts({ base: '127.0.0.1:21103', auth: 'https://evil.test/token' });
		expect([...hosts].sort()).toEqual(['edge.test', 'mine.test']);
		// The user's own value is theirs again.
		expect(await knownHosts({ base: 'http://api.test:8080' })).toContain('api.test:8080');
	});

	it.each<[string, string, string | null]>([
		['a value in a URL\'s authority, without a scheme', '127.0.0.1:21103', '127.0.0.1:21103'],
		['a URL', 'https://login.test/x', 'login.test'],
		['a value no URL uses', 'plain', null]
	])('name the host a variable change sends to: %s', async (_name, value, host) => {
		const name = value === 'plain' ? 'unused' : 'base';
		expect(await variableHosts(name, value, { base: 'http://api.test:8080' })).toBe(host);
	});

	it('read the history and the native reader once while the project stays as it is', async () => {
		let selects = 0;
		let reads = 0;
		toolStores.db = { select: async () => (selects++, []) } as unknown as typeof toolStores.db;
		toolStores.project = () => ({ id: 'once', name: 'P', folder: '/w' });
		toolStores.hosts = async (urls, vars) => (reads++, readHostsForTests(urls, vars));
		for (let i = 0; i < 3; i++) await knownHosts({ base: 'http://api.test' });
		expect([selects, reads]).toEqual([1, 1]);
		await knownHosts({ base: 'http://moved.test' });
		expect([selects, reads]).toEqual([1, 2]);
	});

	// Each change as the stores make it: a new endpoint list, a collection read again whole, a
	// route binding set on its provider, another variable value.
	type Change = (stores: { providers: ApiProvider[]; loaded: Record<string, { requests: unknown[] }> }) => Record<string, string> | void;
	it.each<[string, Change, string, boolean, boolean]>([
		['a new endpoint', ({ providers }) => void (providers[0]!.endpoints = [...providers[0]!.endpoints, ...provider('a', ['http://new.test/x']).endpoints]), 'new.test', false, true],
		['a gateway bound to a provider', ({ providers }) => void (providers[0]!.routeMatcher = { matcher: 'edge', gatewayUrl: 'http://gate.test' }), 'gate.test', false, true],
		['a new saved request', ({ loaded }) => void (loaded['/w/requests.yaml'] = { requests: [theirs, { name: 'New', method: 'GET', url: 'http://saved.test/x' }] }), 'saved.test', false, true],
		['a removed saved request', ({ loaded }) => void (loaded['/w/requests.yaml'] = { requests: [] }), 'mine.test', true, false],
		['a changed variable', () => ({ base: 'http://moved.test' }), 'moved.test', false, true],
		['a request an agent saved', ({ loaded }) => {
			const request = { name: 'Theirs', method: 'GET', url: 'http://agentsaved.test/x' };
			noteAgentSave(request);
			loaded['/w/requests.yaml'] = { requests: [theirs, request] };
		}, 'agentsaved.test', false, false]
	])('follow %s at once', async (_name, change, host, before, after) => {
		const vars = { base: 'http://api.test' };
		expect((await knownHosts(vars)).has(host)).toBe(before);
		const providers = toolStores.providers.providers as ApiProvider[];
		const loaded = toolStores.collections.loaded as Record<string, { requests: unknown[] }>;
		const changed = change({ providers, loaded }) ?? vars;
		expect((await knownHosts(changed)).has(host)).toBe(after);
	});

	it('never take the host of a request an agent is saving, while the save is under way', async () => {
		settings.update({ agentApprovalMode: 'auto' });
		native = new FakeNative();
		const store = toolStores.collections as unknown as { loaded: Record<string, unknown>; requestsOf: () => unknown[]; saveRequest: (r: unknown) => Promise<unknown> };
		const during: Set<string>[] = [];
		store.requestsOf = () => [];
		store.saveRequest = async (request) => {
			store.loaded['/w/requests.yaml'] = { requests: [theirs, request] };
			during.push(await knownHosts({}));
			return { collectionPath: '/w/requests.yaml', index: 1, name: 'New' };
		};
		await requestTools().save_request({ id: '1', client: 'agent', kind: 'tool', name: 'save_request', args: { request: { name: 'New', method: 'GET', url: 'http://agent-new.test/x' } }, agentSession: null } as unknown as AgentCall, {});
		expect([during[0]?.has('mine.test'), during[0]?.has('agent-new.test'), (await knownHosts({})).has('agent-new.test')]).toEqual([true, false, false]);
	});

	it('count nothing as known for a call another project overtakes', async () => {
		const opened = (id: string) => () => ({ id, name: id, folder: '/w' });
		// The other project opens while the first one's history is read; there an agent saved `logged`.
		toolStores.project = opened('first');
		toolStores.db = { select: async () => ((toolStores.project = opened('second')), []) } as unknown as typeof toolStores.db;
		expect([...(await knownHosts({}))]).toEqual([]);
		toolStores.db = { select: async () => [{ detail_json: JSON.stringify({ afterHash: stableHash(logged) }) }] } as unknown as typeof toolStores.db;
		expect([...(await knownHosts({}))].sort()).toEqual(['agent.test', 'edge.test', 'mine.test']);
	});

	it('take a request the user changed after an agent saved it', async () => {
		noteAgentSave(agents);
		(toolStores.collections.loaded as Record<string, { requests: unknown[] }>)['/w/requests.yaml']!.requests[1] = { ...agents, name: 'Renamed' };
		expect(await knownHosts({})).toContain('agent.test');
	});

	it.each<[string, string[], string[], string[]]>([
		['an environment name', ['baseUrl'], ['{{baseUrl}}/x'], ['refused: p.baseUrl names a variable the environment defines — only']],
		['a name in the authority', ['edge'], ['http://{{ edge }}.test/x'], ["refused: p.edge is part of a URL's host — only"]],
		['a name in the port', ['port'], ['http://h:{{port}}/x'], ["refused: p.port is part of a URL's host — only"]],
		['a path parameter', ['id'], ['{{baseUrl}}/pets/{{id}}?q={{edge}}'], []]
	])('an override of %s', async (_name, names, urls, lines) => {
		expect(await overrideRefusals(names, urls, { baseUrl: 'http://api.test' }, 'p', 'only')).toEqual(lines);
	});
});

describe('what an agent reads of a reply', () => {
	const saved = { ...toolStores };
	let native: FakeNative | null = null;
	const response = { status: 200, headers: { 'x-echo': 'Bearer t0k' }, body: 'got t0k', bodyBase64: 'Z290IHQwaw==', duration_ms: 1 };
	beforeEach(() => Object.assign(toolStores, { project: () => ({ id: 'p', name: 'P', folder: '/w' }) }));
	afterEach(() => {
		native?.uninstall();
		Object.assign(toolStores, saved);
	});

	it.each<[string, SentAuth | null, string | null]>([
		['a provider', { provider: 'idp' } as SentAuth, 'idp'],
		['no provider', null, null]
	])('is the native redactor\'s answer, asked with the project and %s', async (_name, auth, providerName) => {
		const hidden = { status: 200, headers: { 'x-echo': 'Bearer •••' }, body: 'got •••', duration_ms: 1 };
		native = new FakeNative().on('hide_sent_credentials', () => hidden);
		expect(await withoutSentCredentials(response, auth)).toEqual(hidden);
		expect(native.calls.filter((c) => c.cmd === 'hide_sent_credentials').map((c) => c.args)).toEqual([
			{ response, workspaceDir: '/w', projectId: 'p', providerName }
		]);
	});

	it('fails rather than pass the reply on when the redactor cannot answer', async () => {
		native = new FakeNative().on('hide_sent_credentials', () => {
			throw new Error('unavailable');
		});
		await expect(withoutSentCredentials(response)).rejects.toThrow();
	});
});
