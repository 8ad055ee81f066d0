import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { HistoryDb } from '$lib/history/db';
import type { Request } from '$lib/tabs/request';
import { SseParser } from './sse';
import { classifySource, gatewayDetail } from './source';
import { driftFindings, findEndpoint, mediaTypeMismatch, summaryResponse, exampleOf, fieldPaths } from './conformance';
import { globMatches, sentAuthOf, layerVariables, mergeLayers, prepareSend, resolveAuthRef, rulePath, scriptOrigin, unresolvedVariables, type SendEnv } from './prepare';
import { chainNodeRuns } from './history';
import { dispatchSend, withQuery } from './dispatch';
import { optionalQueryOf, sendProviderOf } from '$lib/providers/endpoints';
import { RunStore, skippedOnStream, type SendHost } from './runs.svelte';
import { TabUiStore } from '$lib/tabs/tabUi.svelte';
import type { ApiProvider, SendResponse, SpecEndpoint } from './types';

describe('SseParser', () => {
	it('parses events split across chunks, with CRLF, comments and multi-line data', () => {
		const p = new SseParser();
		expect(p.push('event: tick\r\nid: 1\r')).toEqual([]);
		expect(p.push('\ndata: {"n":1}\r\n\r\n: keep-alive\n\ndata: a\ndata:b\n')).toEqual([{ event: 'tick', id: '1', data: '{"n":1}' }]);
		expect(p.push('\nretry: 5\n\nid\n\n')).toEqual([
			{ event: null, id: null, data: 'a\nb' },
			{ event: null, id: '', data: '' }
		]);
	});

	it('keeps text after the last blank line waiting and turns lone CR into line ends', () => {
		const p = new SseParser();
		expect(p.push('data: x\r\rdata: y')).toEqual([{ event: null, id: null, data: 'x' }]);
		// A CR that ends a chunk waits: it may be half of a CRLF.
		expect(p.push('\r\r')).toEqual([]);
		expect(p.push(': next')).toEqual([{ event: null, id: null, data: 'y' }]);
	});
});

describe('classifySource', () => {
	it.each([
		['http://127.0.0.1:8080/x', null, 'direct'],
		['https://abc.tunnel.morvane.dev/x', null, 'tunnel'],
		['https://TUNNEL.MORVANE.DEV/x', null, 'tunnel'],
		['https://eviltunnel.morvane.dev.example/x', null, 'direct'],
		['not a url', null, 'unknown'],
		['not a url', 'kong-dev', 'gateway']
	])('%s with matcher %s is %s', (url, matcher, source) => {
		expect(classifySource(url, matcher)).toBe(source);
	});

	it.each([
		[{ kind: 'kong' }, { 'X-Kong-Upstream-Latency': '12', 'x-kong-proxy-latency': '3' }, { backendMs: 12, gatewayMs: 3, header: 'kong' }],
		[{ kind: 'envoy' }, { 'x-envoy-upstream-service-time': '80' }, { backendMs: 80, gatewayMs: 20, header: 'envoy' }],
		[{ kind: 'envoy' }, { 'x-envoy-upstream-service-time': '150' }, { backendMs: 150, gatewayMs: 0, header: 'envoy' }],
		[{ kind: 'kong' }, { 'x-kong-upstream-latency': 'n/a', 'x-kong-proxy-latency': '3' }, { totalOnly: true }]
	])('gateway timing of %o', (binding, headers, detail) => {
		expect(gatewayDetail(binding, { headers, duration_ms: 100 })).toEqual(detail);
	});
});

const users: SpecEndpoint = {
	method: 'get',
	path: '/users/{{id}}',
	responses: [
		{
			status: '200',
			contentType: 'application/*',
			fields: [
				{ name: 'id', type: 'integer', required: true },
				{ name: 'name', type: 'string', required: true },
				{ name: 'tags', type: 'array', children: [{ name: 'label', type: 'string', required: true }] }
			]
		},
		{ status: 'default', contentType: 'application/problem+json' }
	]
};
const provider: ApiProvider = { id: 'p1', name: 'Shop', endpoints: [users] };
const reply = (status: number, body: string, contentType = 'application/json'): SendResponse => ({
	status,
	headers: { 'Content-Type': contentType },
	body,
	duration_ms: 5
});

// An endpoint whose response declares writeOnly fields, as the native side resolves them: the
// flag rides on the field doc.
function accountsProvider() {
	return sendProviderOf({
		id: 'p2',
		name: 'Accounts',
		endpoints: [
			{
				request: { name: 'A', method: 'GET', url: '/accounts' },
				path: '/accounts',
				responses: [
					{
						status: '200',
						fields: [
							{ name: 'name', schemaType: 'string', required: true },
							{ name: 'password', schemaType: 'string', required: true, writeOnly: true },
							{
								name: 'keys',
								schemaType: 'array of object',
								required: false,
								children: [
									{ name: 'id', schemaType: 'string', required: true, readOnly: true },
									{ name: 'secret', schemaType: 'string', required: true, writeOnly: true }
								]
							}
						]
					}
				]
			}
		]
	});
}

describe('checkConformance parts', () => {
	it.each([
		['https://api.test/users/7', users],
		['https://api.test/users/7/x', null],
		['https://api.test/orders/7', null]
	])('endpoint for %s', (url, endpoint) => {
		expect(findEndpoint(provider, 'GET', url)).toBe(endpoint);
	});

	it.each([
		['application/*', 'application/json', null],
		['application/json', 'application/problem+json; charset=utf-8', null],
		['*/*', 'text/html', null],
		['application/json', 'text/html', 'The spec promises application/json, the response is text/html.']
	])('declared %s against %s', (declared, actual, message) => {
		expect(mediaTypeMismatch(declared, actual)?.message ?? null).toBe(message);
	});

	it('compares only the first element of an array body, with "[]" paths', () => {
		const body = JSON.stringify([{ id: '7', extra: 1, tags: [{}] }, { id: 'ignored-second' }]);
		expect(driftFindings(users, reply(200, body))).toEqual([
			{ kind: 'typeMismatch', fieldPath: '[].id', expected: 'integer', actual: 'string' },
			{ kind: 'missingRequired', fieldPath: '[].name', expected: 'string' },
			{ kind: 'missingRequired', fieldPath: '[].tags[].label', expected: 'string' },
			{ kind: 'undocumentedField', fieldPath: '[].extra' }
		]);
	});

	it('reports an undeclared status and a null field as nothing', () => {
		const noDefault: SpecEndpoint = { ...users, responses: users.responses!.slice(0, 1) };
		expect(driftFindings(noDefault, reply(404, '{}'))).toEqual([{ kind: 'undeclaredStatus', actual: '404' }]);
		expect(driftFindings(users, reply(200, '{"id":1,"name":null}'))).toEqual([]);
	});

	it('asks no writeOnly field of a response, required or not, at any depth', () => {
		const [account] = accountsProvider().endpoints!;
		expect(driftFindings(account!, reply(200, '{"keys":[{}]}'))).toEqual([
			{ kind: 'missingRequired', fieldPath: 'name', expected: 'string' },
			{ kind: 'missingRequired', fieldPath: 'keys[].id', expected: 'string' }
		]);
		expect(driftFindings(account!, reply(200, '{"name":"a","keys":[{"id":"k"}]}'))).toEqual([]);
	});

	it('summarises the declared response: class, first success, example from fields', () => {
		const responses = [{ status: '4XX' }, { status: '201', fields: users.responses![0]!.fields }];
		expect(summaryResponse(responses, 404)?.status).toBe('4XX');
		expect(summaryResponse(responses, 500)?.status).toBe('201');
		expect(fieldPaths(users.responses![0]!.fields!)).toEqual(['id', 'name', 'tags', 'tags[]', 'tags[].label']);
		expect(JSON.parse(exampleOf(users.responses![0]!)!)).toEqual({ id: 0, name: 'string', tags: [{ label: 'string' }] });
	});
});

const req = (over: Partial<Request> = {}): Request => ({ name: 'R', method: 'GET', url: 'https://api.test/users/7', ...over });

describe('auth references', () => {
	it.each([
		['/users/*', '/users/42', true],
		['/users/*', '/users/42/orders', false],
		['/users/**', '/users/42/orders', true],
		['/a.b', '/aXb', false]
	])('%s against %s', (pattern, path, hit) => {
		expect(globMatches(pattern, path)).toBe(hit);
	});

	it('takes the rule path after the base variable, without query and fragment', () => {
		expect(rulePath('{{base}}/api/items?x=1#top')).toBe('/api/items');
		expect(rulePath('https://h.test')).toBe('/');
	});

	const folderAuth = { provider: 'corp', inline: { scheme: 'bearer' as const, valueRef: 'T' } };
	const providerAuth = { provider: 'idp', defaultSender: 'svc', rules: [{ match: '/admin/**', none: true }, { match: '/users/*', provider: 'other' }] };
	it.each([
		['@none beats provider and folder', req({ auth: { provider: '@none' } }), providerAuth, { provider: null }],
		['the request names a provider; an empty org is none', req({ auth: { provider: 'mine', sender: 's', org: '' } }), providerAuth, { provider: 'mine', sender: 's', org: null }],
		['a rule with none', req({ url: '{{b}}/admin/users/7' }), providerAuth, { provider: null }],
		['a rule with its own provider has no default sender', req(), providerAuth, { provider: 'other', sender: null }],
		['no rule matches: the auth provider and its default sender', req({ url: '/x' }), providerAuth, { provider: 'idp', sender: 'svc' }],
		['folder auth: the provider only', req(), undefined, { provider: 'corp', inline: null }],
		[
			'a placement alone is the request\'s own, before a rule',
			req({ auth: { provider: '', inject: { target: 'header', name: 'Authorization', template: 'Bearer {{t}}' } } }),
			providerAuth,
			{ provider: null, inline: null, inject: { target: 'header', name: 'Authorization', template: 'Bearer {{t}}' } }
		]
	])('%s', (_name, request, pAuth, expected) => {
		expect(resolveAuthRef(request, pAuth, folderAuth)).toMatchObject(expected);
	});

	it('counts a sender from the provider rules as chosen, not defaulted', () => {
		const auth = resolveAuthRef(req(), { provider: 'idp', rules: [{ match: '/users/*', sender: 'bot' }] }, null);
		expect(sentAuthOf(req(), auth, { name: 'idp', senders: [{ id: 'bot', label: '' }] })).toEqual({ provider: 'idp', sender: 'bot', senderLabel: 'bot' });
		expect(sentAuthOf(req(), { ...auth, sender: null }, undefined)).toEqual({ provider: 'idp', senderDefaulted: true });
	});

	it('tells where a script comes from', () => {
		expect(scriptOrigin('pre', { pre: ' ' }, { pre: 'x()' }).origin).toBe('overridden');
		expect(scriptOrigin('pre', {}, { pre: 'x()' })).toMatchObject({ origin: 'collection', code: 'x()' });
		expect(scriptOrigin('post', { post: 'y()' }, null)).toMatchObject({ origin: 'request', code: 'y()' });
		expect(scriptOrigin('post', null, null).origin).toBe('none');
	});
});

describe('variables and layers', () => {
	it('lists unresolved names once, in order, never dynamic values', () => {
		expect(unresolvedVariables('{{a}}/{{ b.c }}/{{a}}/{{$uuid}}', {}, {})).toEqual(['a', 'b.c']);
		expect(unresolvedVariables('{{base}}/users/{{ id }}', { base: 'x' }, {})).toEqual(['id']);
		expect(unresolvedVariables('{{id}}', {}, { id: '' })).toEqual([]);
	});

	it('lets an empty path variable keep the environment value', () => {
		expect(layerVariables({ a: 'folder', b: 'folder' }, { a: 'env' }, { a: '', b: 'path' })).toEqual({ a: 'env', b: 'path' });
	});

	it('merges headers by exact name', () => {
		expect(mergeLayers({ 'X-A': 'settings' }, { 'X-A': 'folder', Accept: 'a' }, { 'x-a': 'request', accept: 'b' })).toEqual({
			'X-A': 'folder',
			Accept: 'a',
			'x-a': 'request',
			accept: 'b'
		});
	});
});

// ---------------------------------------------------------------- preparation, dispatch and the Send action

function fakeEnv(over: Partial<SendEnv> = {}): SendEnv & { rows: unknown[] } {
	const rows: unknown[] = [];
	return {
		rows,
		db: new HistoryDb(),
		activeVariables: () => ({ base: 'http://h.test' }),
		defaultHeaders: () => ({ 'User-Agent': 'ua' }),
		workspaceDir: () => '/w',
		projectId: () => 'p',
		authProvider: async () => ({ name: 'corp', config: { userId: 'u1' }, senders: [{ id: 'u1', label: 'Alice', tenant: 'acme' }] }),
		chains: async () => [{ name: 'login' }],
		runChain: async () => ({ status: 'passed', variables: {}, nodes: [] }),
		record: async (row) => {
			rows.push(row);
			return rows.length;
		},
		...over
	};
}

describe('prepareSend', () => {
	it('builds the send_request arguments with the sender defaulted from the provider', async () => {
		const env = fakeEnv();
		const ctx = { provider: null, folder: { headers: { 'X-F': '1' }, query: { q: 'f' }, auth: { provider: 'corp' } }, folderName: 'Shop', pathVars: { id: '7' } };
		const out = await prepareSend(env, req({ url: '{{base}}/u/{{id}}', query: { q: 'r' } }), ctx);
		expect('prepared' in out && out.prepared.args).toMatchObject({
			url: '{{base}}/u/{{id}}',
			query: { q: 'r' },
			headers: { 'User-Agent': 'ua', 'X-F': '1' },
			envVariables: { base: 'http://h.test', id: '7' },
			authProvider: 'corp',
			workspaceDir: '/w',
			sendSettings: { collectionName: 'Shop' }
		});
		expect('prepared' in out && out.prepared.sentAuth).toEqual({ provider: 'corp', sender: 'u1', senderLabel: 'Alice (acme)', senderDefaulted: true });
	});

	// A send that waits for nothing leaves before the page's next turn, when the loading state is drawn.
	it.each([
		['a plain request is prepared at once', {}, null, false],
		['a request whose auth provider is read waits for it', {}, { provider: 'corp' }, true],
		['a request with a pre-run chain waits for the chain', { prerunChain: 'login' }, null, true]
	])('%s', (_name, over, auth, waits) => {
		const ctx = { provider: null, folder: auth ? { auth } : null, folderName: null, pathVars: {} };
		expect(prepareSend(fakeEnv(), req(over), ctx) instanceof Promise).toBe(waits);
	});

	it('hands a schema test the declared responses in the native record shape, direction flags included', async () => {
		const provider = accountsProvider();
		const ctx = { provider, folder: null, folderName: null, pathVars: {} };
		const tests = [{ source: 'body', op: 'schema' }] as Request['tests'];
		const out = await prepareSend(fakeEnv(), req({ method: 'GET', url: '/accounts', tests }), ctx);
		expect('prepared' in out && out.prepared.args.specResponses).toEqual([
			{
				status: '200',
				fields: [
					{ name: 'name', schemaType: 'string', required: true, children: [] },
					{ name: 'password', schemaType: 'string', required: true, writeOnly: true, children: [] },
					{
						name: 'keys',
						schemaType: 'array of object',
						required: false,
						children: [
							{ name: 'id', schemaType: 'string', required: true, children: [] },
							{ name: 'secret', schemaType: 'string', required: true, writeOnly: true, children: [] }
						]
					}
				]
			}
		]);
	});

	it('leaves out the empty optional query parameters of an endpoint and keeps the required ones', async () => {
		const endpoint = {
			request: req(),
			path: '/pets',
			parameters: [
				{ name: 'limit', location: 'query', required: false, schemaType: 'integer' },
				{ name: 'tags', location: 'query', required: false, schemaType: 'array' },
				{ name: 'sort', location: 'query', required: false, schemaType: 'string' },
				{ name: 'owner', location: 'query', required: true, schemaType: 'string' },
				{ name: 'X-Trace', location: 'header', required: false, schemaType: 'string' }
			]
		};
		const ctx = { provider: null, folder: null, folderName: null, pathVars: {}, optionalQuery: optionalQueryOf(endpoint) };
		const out = await prepareSend(fakeEnv(), req({ query: { limit: '', tags: '', sort: 'name', owner: '' }, headers: { 'X-Trace': '' } }), ctx);
		expect('prepared' in out && out.prepared.args.query).toEqual({ sort: 'name', owner: '' });
		expect('prepared' in out && out.prepared.args.headers).toMatchObject({ 'X-Trace': '' });
	});

	it.each([
		['a missing chain', { chains: async () => [] }, 'Pre-run chain "login" not found in .morvane/chains.'],
		[
			'a failed chain',
			{ runChain: async () => ({ status: 'failed', failures: [{ nodeId: 'a', region: 'main', message: 'boom', handled: true }, { nodeId: 'b', region: 'main', message: 'x' }], nodes: [] }) },
			'Pre-run chain "login" failed at "b": a: boom (+1 more)'
		],
		[
			'a failed chain, naming its request and its step',
			{
				chains: async () => [{ name: 'login', nodes: [{ id: 'a', type: 'request', request: { name: 'Log in' } }, { id: 'b', type: 'assert' }], edges: [{ id: 'e', source: 'a', target: 'b' }] }],
				runChain: async () => ({ status: 'failed', failures: [{ nodeId: 'a', region: 'main', message: 'boom', handled: true }, { nodeId: 'b', region: 'main', message: 'x' }], nodes: [] })
			},
			'Pre-run chain "login" failed at "step 2, Assert": Log in: boom (+1 more)'
		],
		['a timed-out chain without failures', { runChain: async () => ({ status: 'timedOut', nodes: [] }) }, 'Pre-run chain "login" timed out: Chain timed out.'],
		['a plain rejection', { runChain: async () => Promise.reject(new Error('no engine')) }, 'Pre-run chain "login" failed: no engine']
	])('fails on %s', async (_name, over, error) => {
		const out = await prepareSend(fakeEnv(over as Partial<SendEnv>), req({ prerunChain: 'login' }), { provider: null, folder: null, folderName: null, pathVars: {} });
		expect(out).toEqual({ error });
	});

	it('goes ahead after a chain that failed only in teardown, with its variables on top', async () => {
		const env = fakeEnv({
			runChain: async () => ({ status: 'failed', variables: { base: 'chain', token: 't' }, failures: [{ nodeId: 'z', region: 'teardown', message: 'x' }], nodes: [] })
		});
		const out = await prepareSend(env, req({ prerunChain: 'login' }), { provider: null, folder: null, folderName: null, pathVars: { base: 'path' } });
		expect('prepared' in out && out.prepared.args.envVariables).toEqual({ base: 'chain', token: 't' });
	});

	it('records the chain request nodes that were sent', () => {
		const rows = chainNodeRuns('login', [
			{ nodeId: 'a', kind: 'request', status: 200, durationMs: 9, sentRequest: { method: 'POST', url: 'http://h/login' } },
			{ nodeId: 'b', kind: 'request', error: 'refused' },
			{ nodeId: 'c', kind: 'request', skipped: true, status: 200 },
			{ nodeId: 'd', kind: 'assert', status: 200 }
		]);
		expect(rows.map((r) => [r.name, r.method, r.url, r.response?.status ?? null, r.details.error ?? null])).toEqual([
			['login · a', 'POST', 'http://h/login', 200, null],
			['login · b', '', 'b', null, 'refused']
		]);
		const named = chainNodeRuns('login', [{ nodeId: 'b', kind: 'request', error: 'refused' }], undefined, (id) => `Request ${id}`);
		expect(named.map((r) => [r.name, r.url])).toEqual([['login · Request b', 'Request b']]);
	});
});

async function until(ready: () => boolean): Promise<void> {
	for (let i = 0; i < 100 && !ready(); i++) await new Promise((r) => setTimeout(r, 0));
	expect(ready()).toBe(true);
}

let native: FakeNative | null = null;
afterEach(() => {
	native?.uninstall();
	native = null;
});

function fakeHost(over: Partial<SendHost> = {}): SendHost & { rows: unknown[]; asked: string[]; told: string[] } {
	const asked: string[] = [];
	const told: string[] = [];
	return {
		...fakeEnv(),
		asked,
		told,
		inform: async (message) => {
			told.push(message);
		},
		activeKey: () => 'tab1',
		activeRequest: () => null,
		context: (_r, key, pathVars) => ({ provider: null, folder: null, folderName: null, pathVars, sendId: key }),
		openPanel: () => {},
		confirm: async (message) => {
			asked.push(message);
			return false;
		},
		settings: () => ({ confirmDestructive: true, warnUnresolvedVars: true, autoStreamSse: true }),
		finished: () => {},
		...over
	} as SendHost & { rows: unknown[]; asked: string[]; told: string[] };
}

describe('the call of a send', () => {
	// The page draws the loading state on its next turn; a send that waits for nothing has left by then.
	it.each([
		["the user's own send leaves at once", undefined, 1],
		["an agent's send first asks which database takes its row", { source: 'mcp', hideSentCredentials: true }, 0]
	])('%s', async (_name, history, leftAtOnce) => {
		native = new FakeNative().on('send_request', () => ({ status: 200, headers: {}, body: '', duration_ms: 1 }));
		const env = fakeEnv({ historyConnection: async () => ({ db: 'sqlite:/w/.morvane/morvane.db', keepBody: false }) });
		const sending = dispatchSend(env, req({}), { provider: null, folder: null, folderName: null, pathVars: {}, history }, () => {});
		expect(native.calls.filter((c) => c.cmd === 'send_request').length).toBe(leftAtOnce);
		expect((await sending).response?.status).toBe(200);
	});
});

describe('an agent\'s history row', () => {
	it('is the reply the send answered without its credentials, naming the host that received it; the redactor is not asked again', async () => {
		// A pre-run chain moved the send to another host than the one checked.
		const hidden = { status: 200, headers: { 'x-echo': 'Bearer •••' }, body: '{"authorization":"Bearer •••"}', duration_ms: 1, sentRequest: { method: 'GET', url: 'http://moved.test:81/x', headers: { Authorization: 'Bearer •••' } } };
		native = new FakeNative().on('send_request', () => hidden);
		const env = fakeEnv();
		const outcome = await dispatchSend(env, req({ prerunChain: 'login' }), { provider: null, folder: null, folderName: null, pathVars: {}, history: { source: 'mcp', sourceDetail: { host: 'h.test' }, hideSentCredentials: true } }, () => {});
		expect(native.calls.find((c) => c.cmd === 'send_request')?.args.hideSentCredentials).toBe(true);
		expect(native.calls.filter((c) => c.cmd === 'hide_sent_credentials')).toEqual([]);
		expect(outcome.response).toEqual(hidden);
		const row = env.rows[0] as { response: unknown; details: { sourceDetail: unknown } };
		expect(row.response).toEqual(hidden);
		expect(row.details.sourceDetail).toEqual({ host: 'moved.test:81' });
	});

	it('is written by the send itself through the page\'s connection, and its id comes with the reply', async () => {
		const sent: Record<string, unknown>[] = [];
		let answer: Record<string, unknown> = { runId: 41 };
		let switchTo: { db: string; keepBody: boolean } | null = null;
		native = new FakeNative().on('send_request', (args) => {
			sent.push(args);
			if (switchTo) connection = switchTo;
			return { status: 200, headers: {}, body: '{}', duration_ms: 1, ...answer };
		});
		const problems: unknown[] = [];
		let connection: { db: string; keepBody: boolean } | null = { db: 'sqlite:/w/.morvane/morvane.db', keepBody: false };
		const env = fakeEnv({ historyConnection: async () => connection });
		env.db.report = (error) => problems.push(error);
		let bumps = 0;
		const ctx = { provider: null, folder: null, folderName: null, pathVars: {}, history: { source: 'mcp', sourceDetail: { client: 'c', host: 'h.test' }, hideSentCredentials: true } };
		const outcome = await dispatchSend(env, req({}), ctx, () => (bumps += 1));
		expect(sent[0]?.historyRow).toEqual({
			db: 'sqlite:/w/.morvane/morvane.db',
			name: 'R',
			method: 'GET',
			url: 'https://api.test/users/7',
			protocol: 'http',
			source: 'mcp',
			sourceDetail: '{"client":"c","host":"h.test"}',
			requestJson: JSON.stringify(req({})),
			keepBody: false
		});
		expect([outcome.runId, bumps, env.rows, outcome.response]).toEqual([41, 1, [], { status: 200, headers: {}, body: '{}', duration_ms: 1 }]);

		// A row it could not write costs the row; the History view hears why while that database is the project's.
		answer = { historyError: 'attempt to write a readonly database' };
		expect((await dispatchSend(env, req({}), ctx, () => (bumps += 1))).runId).toBeNull();
		// Another project opened while the send was on its way.
		switchTo = { db: 'sqlite:/other/.morvane/morvane.db', keepBody: true };
		await dispatchSend(env, req({}), ctx, () => (bumps += 1));
		switchTo = null;
		expect([bumps, env.rows.length, problems.map((p) => String(p))]).toEqual([1, 0, ['Error: attempt to write a readonly database']]);

		// Without a connection, or for the user's own send, the page writes the row.
		connection = null;
		await dispatchSend(env, req({}), ctx, () => {});
		await dispatchSend(env, req({}), { ...ctx, history: { source: 'mcp' } }, () => {});
		expect([sent.at(-2)?.historyRow, sent.at(-1)?.historyRow, env.rows.length]).toEqual([undefined, undefined, 2]);
	});

	it.each([
		['with its own row', {}, true, true],
		['whose row the page writes, its id not yet known', {}, false, false],
		['under an auth provider, whom it went as being the page\'s to add', { auth: { provider: 'Acme' } }, true, false]
	])('hands the send an agent\'s call to answer itself only %s', async (_name, over, connected, handed) => {
		const sent: Record<string, unknown>[] = [];
		native = new FakeNative().on('send_request', (args) => {
			sent.push(args);
			return { status: 200, headers: {}, body: '{}', duration_ms: 1, runId: 9, ...(args.agentReply ? { agentAnswered: true } : {}) };
		});
		const env = fakeEnv({ historyConnection: async () => (connected ? { db: 'sqlite:/w/.morvane/morvane.db', keepBody: false } : null) });
		const agentReply = { id: 'call-1', bodyCap: 100 };
		const ctx = { provider: null, folder: null, folderName: null, pathVars: {}, history: { source: 'mcp', hideSentCredentials: true }, agentReply };
		const heard: (number | null)[] = [];
		const outcome = await dispatchSend(env, req(over), ctx, () => {}, (_response, _auth, runId) => heard.push(runId));
		expect(sent[0]?.agentReply).toEqual(handed ? agentReply : undefined);
		// The row's id comes with the reply only where the send wrote the row.
		expect(heard).toEqual([connected ? 9 : null]);
		expect(outcome.agentAnswered).toBe(handed ? true : undefined);
		expect(outcome.response).not.toHaveProperty('agentAnswered');
	});

	it.each([
		['graphql', { protocol: 'graphql' as const, graphql: { query: '{ a }' } }, 'send_graphql'],
		['mcp', { protocol: 'mcp' as const, mcp: { tool: 't' } }, 'send_mcp'],
		['grpc', { protocol: 'grpc' as const, grpc: { service: 's', method: 'm' } }, 'send_grpc']
	])('asks a %s send to answer without its credentials too', async (_name, over, cmd) => {
		native = new FakeNative().on(cmd, () => ({ status: 200, headers: {}, body: '', duration_ms: 1 }));
		await dispatchSend(fakeEnv(), req(over), { provider: null, folder: null, folderName: null, pathVars: {}, history: { source: 'mcp', hideSentCredentials: true } }, () => {});
		expect(native.calls.find((c) => c.cmd === cmd)?.args.hideSentCredentials).toBe(true);
	});

	it('leaves the user\'s own send as the peer answered it', async () => {
		native = new FakeNative().on('send_request', () => ({ status: 200, headers: {}, body: '', duration_ms: 1 }));
		await dispatchSend(fakeEnv(), req({}), { provider: null, folder: null, folderName: null, pathVars: {} }, () => {});
		expect(native.calls.find((c) => c.cmd === 'send_request')?.args).not.toHaveProperty('hideSentCredentials');
	});

	it('goes to the history writer with what the send carried, for its redactor, and names the host that received it', async () => {
		// A pre-run chain moved the send to another host than the one checked.
		const echoed = { status: 200, headers: { 'x-echo': 'Bearer s3cr3t-token' }, body: '{"authorization":"Bearer s3cr3t-token"}', duration_ms: 1, sentRequest: { method: 'GET', url: 'http://moved.test:81/x', headers: { Authorization: 'Bearer s3cr3t-token' } } };
		native = new FakeNative().on('send_request', () => echoed);
		const env = fakeEnv();
		const outcome = await dispatchSend(env, req({ prerunChain: 'login', auth: { provider: 'Kc' } }), { provider: null, folder: null, folderName: null, pathVars: {}, history: { source: 'mcp', sourceDetail: { host: 'h.test' } } }, () => {});
		expect(outcome.response?.body).toContain('s3cr3t-token');
		const row = env.rows[0] as { response: unknown; details: { sourceDetail: unknown; provider: unknown } };
		expect(row.response).toEqual(echoed);
		expect(row.details.provider).toEqual({ providerName: 'Kc', workspaceDir: '/w', projectId: 'p' });
		expect(row.details.sourceDetail).toEqual({ host: 'moved.test:81' });
	});
});

describe('the Send action', () => {
	it.each([
		['a blank URL', req({ url: '   ' }), []],
		['a refused destructive send', req({ method: 'DELETE' }), ['Send DELETE https://api.test/users/7?']],
		['a refused send with unresolved variables', req({ url: '{{a}}/{{ b.c }}/{{a}}/{{$uuid}}' }), ['The URL has unresolved variables: {{a}}, {{b.c}}.\nSend anyway?']]
	])('does not send %s', async (_name, request, asked) => {
		native = new FakeNative();
		const store = new RunStore();
		const host = fakeHost();
		store.host = host;
		await store.sendFromTab(request);
		expect(host.asked).toEqual(asked);
		expect(native.calls).toEqual([]);
	});

	it('offers no send that strict variables would refuse, and names the setting', async () => {
		native = new FakeNative().on('send_request', () => ({ status: 200, headers: {}, body: '', duration_ms: 1 }));
		const store = new RunStore();
		const host = fakeHost({ settings: () => ({ confirmDestructive: false, warnUnresolvedVars: true, autoStreamSse: true, strictVariables: true }) });
		store.host = host;
		await store.sendFromTab(req({ url: '{{base}}/{{tenant}}/x' }));
		expect(host.asked).toEqual([]);
		expect(host.told).toEqual([
			'The URL has unresolved variables: {{tenant}}.\nThe setting "Fail on unresolved {{variables}}" is on, so this send would be refused. Define the variables in the environment, or turn the setting off under Settings, Sending.'
		]);
		expect(native.calls).toEqual([]);
	});

	it.each([
		['single quotes', "mrv.setVar('trace', mrv.uuid());"],
		['double quotes and spaces', 'mrv . setVar ( "trace" , "t-1")'],
		['a plain template literal', 'mrv.setVar(`trace`, "x")']
	])('counts a variable the pre script sets by a literal name (%s) as defined', async (_name, pre) => {
		native = new FakeNative().on('send_request', () => ({ status: 200, headers: {}, body: '', duration_ms: 1 }));
		for (const strictVariables of [true, false]) {
			const store = new RunStore();
			const host = fakeHost({ settings: () => ({ confirmDestructive: false, warnUnresolvedVars: true, autoStreamSse: true, strictVariables }) });
			store.host = host;
			await store.sendFromTab(req({ url: '{{base}}/x?t={{trace}}', scripts: { pre } }));
			expect([host.asked, host.told]).toEqual([[], []]);
		}
		expect(native.argsOf('send_request')).toHaveLength(2);
	});

	it('still asks about a name the script builds at run time', async () => {
		native = new FakeNative();
		const store = new RunStore();
		const host = fakeHost();
		store.host = host;
		await store.sendFromTab(req({ url: '{{base}}/{{trace}}', scripts: { pre: 'const n = "trace"; mrv.setVar(n, "x"); mrv.setVar(`${n}2`, "y");' } }));
		expect(host.asked).toEqual(['The URL has unresolved variables: {{trace}}.\nSend anyway?']);
	});

	it('sends a gRPC DELETE without asking, and refuses WebSocket with its text', async () => {
		native = new FakeNative().on('send_grpc', () => ({ status: 0, headers: {}, body: '{}', duration_ms: 1 }));
		const store = new RunStore();
		const host = fakeHost();
		store.host = host;
		await store.sendFromTab(req({ protocol: 'grpc', method: 'DELETE', grpc: { service: 's', method: 'DELETE' } }));
		expect(host.asked).toEqual([]);
		expect(native.argsOf('send_grpc')[0]).toMatchObject({ target: 'https://api.test/users/7', service: 's', method: 'DELETE', sendId: 'tab1' });
		await store.sendFromTab(req({ protocol: 'websocket' }));
		expect(store.current.error).toBe('WebSocket connects from its own editor — use Connect, not Send.');
	});

	it("lets a tab's session editor take its Send, keys and button alike, until it lets go, and only while it says it does", async () => {
		native = new FakeNative().on('send_request', () => ({ status: 200, headers: {}, body: '', duration_ms: 1 }));
		const store = new RunStore();
		store.host = fakeHost();
		let streams = true;
		const taken: string[] = [];
		const release = store.claimSend('tab1', () => streams && (taken.push('opened'), true));
		await store.sendActive();
		await store.sendAsTab(req());
		streams = false;
		await store.sendActive();
		release();
		streams = true;
		await store.sendAsTab(req());
		expect(taken).toEqual(['opened', 'opened']);
		expect(native.argsOf('send_request')).toHaveLength(2);
	});

	it('shows a reply, records it, and marks a cancelled send as cancelled with a history row', async () => {
		let answer: () => unknown = () => ({ status: 201, headers: {}, body: 'ok', duration_ms: 3, sentRequest: { method: 'GET', url: 'http://127.0.0.1/x' } });
		native = new FakeNative().on('send_request', () => answer());
		const store = new RunStore();
		const host = fakeHost();
		store.host = host;
		await store.sendFromTab(req());
		expect(store.current).toMatchObject({ loading: false, error: null, cancelled: false, runId: 1, response: { status: 201 } });
		expect(host.rows[0]).toMatchObject({ name: 'R', url: 'https://api.test/users/7', details: { protocol: 'http', source: 'direct' } });
		answer = () => {
			throw 'cancelled';
		};
		await store.sendFromTab(req());
		expect(store.current).toMatchObject({ loading: false, error: null, cancelled: true, response: null, runId: 2 });
		expect(host.rows[1]).toMatchObject({ response: null, details: { error: 'cancelled' } });
		expect(store.historyToken).toBe(2);
	});

	it('shows a reply before its history row is written, and a late row keeps off a newer send', async () => {
		let status = 200;
		native = new FakeNative().on('send_request', () => ({ status: status++, headers: {}, body: 'ok', duration_ms: 1 }));
		const written: ((id: number) => void)[] = [];
		const store = new RunStore();
		store.host = fakeHost({ record: () => new Promise<number>((resolve) => written.push(resolve)) });
		const first = store.sendFromTab(req());
		await until(() => written.length === 1);
		expect(store.current).toMatchObject({ loading: false, response: { status: 200 }, runId: null });
		const second = store.sendFromTab(req());
		await until(() => written.length === 2);
		written[0]!(1);
		await first;
		expect(store.current).toMatchObject({ loading: false, response: { status: 201 }, runId: null });
		written[1]!(2);
		await second;
		expect(store.current).toMatchObject({ response: { status: 201 }, runId: 2 });
	});

	it('streams an event-stream request, and a cancelled stream writes no row', async () => {
		let end: unknown = { type: 'done', duration_ms: 40 };
		native = new FakeNative().on('send_request_streaming', (args) => {
			const ch = Number(args.onEvent);
			native!.deliver(ch, 0, { type: 'open', status: 200, headers: { 'content-type': 'text/event-stream' } });
			native!.deliver(ch, 1, { type: 'chunk', data: 'data: 1\n\nda' });
			native!.deliver(ch, 2, { type: 'chunk', data: 'ta: 2\n\n' });
			native!.deliver(ch, 3, end);
			native!.close(ch, 4);
			return null;
		});
		const store = new RunStore();
		const host = fakeHost();
		store.host = host;
		const sse = req({ headers: { ACCEPT: 'Text/Event-Stream' }, tests: [{ source: 'status', op: 'eq' }] });
		await store.sendFromTab(sse);
		await new Promise((r) => setTimeout(r, 0));
		expect(store.current.stream).toMatchObject({ open: false, skipped: ['1 request test'] });
		expect(store.current.stream!.raw()).toBe('data: 1\n\ndata: 2\n\n');
		expect(store.current.stream!.events.map((e) => e.data)).toEqual(['1', '2']);
		expect(store.current.response).toMatchObject({ status: 200, body: 'data: 1\n\ndata: 2\n\n', duration_ms: 40 });
		expect(host.rows).toHaveLength(1);
		end = { type: 'cancelled' };
		await store.sendFromTab(sse);
		await new Promise((r) => setTimeout(r, 0));
		expect(store.current).toMatchObject({ cancelled: true, loading: false, response: null });
		expect(host.rows).toHaveLength(1);
	});

	it('streams by the reply\'s type: one its endpoint declares, and one that came whole typed as a stream', async () => {
		const body = 'data: 1\n\nevent: tick\ndata: 2\n\ndata: cut';
		native = new FakeNative()
			.on('send_request_streaming', (args) => {
				const ch = Number(args.onEvent);
				native!.deliver(ch, 0, { type: 'open', status: 200, headers: { 'content-type': 'text/event-stream' } });
				native!.deliver(ch, 1, { type: 'done', duration_ms: 1 });
				native!.close(ch, 2);
				return null;
			})
			.on('send_request', () => ({ status: 200, headers: { 'Content-Type': 'text/event-stream; charset=utf-8' }, body, duration_ms: 3 }));
		const provider = { endpoints: [{ method: 'GET', path: '/events', responses: [{ status: '200', contentType: 'text/event-stream' }] }] };
		for (const [label, context, road] of [
			['declared by its endpoint', { provider }, 'send_request_streaming'],
			['typed by its reply', { provider: null }, 'send_request']
		] as const) {
			native.calls.length = 0;
			const store = new RunStore();
			store.host = fakeHost({ context: (_r, key, pathVars) => ({ ...context, folder: null, folderName: null, pathVars, sendId: key }) as never });
			await store.sendFromTab(req({ url: 'https://api.test/events' }));
			await new Promise((r) => setTimeout(r, 0));
			expect(native.calls.map((c) => c.cmd), label).toContain(road);
			expect(store.current.stream, label).toMatchObject({ open: false, status: 200 });
			if (road === 'send_request') {
				// The reply stays the buffered one, with its tests and history; only its view is the stream.
				expect(store.current.stream!.events.map((e) => [e.event, e.data])).toEqual([[null, '1'], ['tick', '2']]);
				expect(store.current.response).toMatchObject({ status: 200, body });
			}
		}
		// With the setting off, a reply typed as a stream shows as a reply.
		const store = new RunStore();
		store.host = fakeHost({ settings: () => ({ confirmDestructive: false, warnUnresolvedVars: false, autoStreamSse: false }) });
		await store.sendFromTab(req({ url: 'https://api.test/events' }));
		expect(store.current.stream).toBeNull();
	});

	it('switches a buffered send to the stream view once its reply is typed as an event stream, and ends it as a stream', async () => {
		const cases = [
			{ end: { type: 'done', duration_ms: 9 }, answer: null, run: { cancelled: false, error: null, response: { status: 200, body: 'data: 1\n\ndata: 2\n\n', duration_ms: 9 } }, rows: 1 },
			{ end: { type: 'cancelled' }, answer: null, run: { cancelled: true, error: null, response: null }, rows: 0 },
			{ end: { type: 'error', message: 'HTTP request failed: reset' }, answer: 'HTTP request failed: reset', run: { cancelled: false, error: 'HTTP request failed: reset', response: null }, rows: 1 }
		];
		for (const c of cases) {
			native = new FakeNative().on('send_request', (args) => {
				const ch = Number(args.onEvent);
				native!.deliver(ch, 0, { type: 'open', status: 200, headers: { 'content-type': 'text/event-stream' } });
				native!.deliver(ch, 1, { type: 'chunk', data: 'data: 1\n\nda' });
				native!.deliver(ch, 2, { type: 'chunk', data: 'ta: 2\n\n' });
				native!.deliver(ch, 3, c.end);
				native!.close(ch, 4);
				if (c.answer !== null) throw c.answer;
				return null;
			});
			const store = new RunStore();
			const finished: unknown[] = [];
			const host = fakeHost({ finished: (...args) => void finished.push(args) });
			store.host = host;
			await store.sendFromTab(req({ tests: [{ source: 'status', op: 'eq' }] }));
			await new Promise((r) => setTimeout(r, 0));
			expect(native.calls.map((call) => call.cmd), c.end.type).toEqual(['send_request']);
			expect(store.current, c.end.type).toMatchObject({ loading: false, spec: null, ...c.run });
			expect(store.current.stream, c.end.type).toMatchObject({ open: false, status: 200, skipped: ['1 request test'] });
			expect(store.current.stream!.events.map((e) => e.data), c.end.type).toEqual(['1', '2']);
			expect(host.rows, c.end.type).toHaveLength(c.rows);
			if (c.rows > 0) expect(host.rows[0], c.end.type).toMatchObject({ details: c.answer ? { error: c.answer } : { responseBytes: 18 } });
			expect(finished, c.end.type).toEqual([]);
		}
		// Without the setting, the send takes no channel: its reply comes whole.
		native = new FakeNative().on('send_request', () => ({ status: 200, headers: {}, body: 'ok', duration_ms: 1 }));
		const store = new RunStore();
		store.host = fakeHost({ settings: () => ({ confirmDestructive: false, warnUnresolvedVars: false, autoStreamSse: false }) });
		await store.sendFromTab(req());
		expect(native.argsOf('send_request')[0]).not.toHaveProperty('onEvent');
	});

	it('keeps only the most recent part of a long stream, within the request\'s response size limit', async () => {
		native = new FakeNative().on('send_request_streaming', (args) => {
			const ch = Number(args.onEvent);
			native!.deliver(ch, 0, { type: 'open', status: 200, headers: {} });
			for (let n = 1; n <= 50; n++) native!.deliver(ch, n, { type: 'chunk', data: `data: ${n % 10}\n\n` });
			native!.deliver(ch, 51, { type: 'done', duration_ms: 5 });
			native!.close(ch, 52);
			return null;
		});
		const store = new RunStore();
		const host = fakeHost();
		store.host = host;
		await store.sendFromTab(req({ headers: { accept: 'text/event-stream' }, settings: { maxResponseBytes: 16 } }));
		await new Promise((r) => setTimeout(r, 0));
		const stream = store.current.stream!;
		expect([stream.eventCount, stream.rawBytes, stream.droppedBytes, stream.raw()]).toEqual([50, 450, 441, 'data: 0\n\n']);
		expect(stream.events.length).toBeLessThan(50);
		expect(store.current.response!.body).toBe('data: 0\n\n');
		expect(host.rows).toMatchObject([{ details: { responseBytes: 450 } }]);
	});

	it('follows its tab when the tab is saved under a new key: the run, Stop and the per-tab sections', async () => {
		let finish: (answer: unknown) => void = () => {};
		native = new FakeNative()
			.on('send_request', () => new Promise((resolve) => (finish = resolve)))
			.on('cancel_send', () => true);
		let key = 'r:n1';
		const store = new RunStore();
		store.host = fakeHost({ activeKey: () => key });
		const ui = new TabUiStore();
		ui.runs = store;
		ui.section(key, 'response', () => ({ tab: 'headers' }));
		store.pathVarsFor(key).id = '7';
		const sending = store.sendFromTab(req({ url: 'https://api.test/users/{id}' }));
		await new Promise((r) => setTimeout(r, 0));
		key = 'r:c:/w/c.yaml#0';
		ui.rekey('r:n1', key);
		expect(store.current.loading).toBe(true);
		store.cancelActive();
		expect(native.argsOf('cancel_send')).toEqual([{ sendId: 'r:n1' }]);
		finish({ status: 200, headers: {}, body: 'ok', duration_ms: 1 });
		await sending;
		expect(store.current).toMatchObject({ loading: false, response: { status: 200 }, sendId: 'r:n1' });
		expect(store.keys()).toEqual([key]);
		expect(store.pathVars[key]).toEqual({ id: '7' });
		expect(ui.peek(key, 'response')).toEqual({ tab: 'headers' });
		expect(ui.peek('r:n1', 'response')).toBeUndefined();
	});

	it('streams only what is neither gRPC nor GraphQL', () => {
		const headers = { Accept: 'text/event-stream' };
		const ctx = { provider: null, folder: { scripts: { pre: 'a()', post: 'b()' } }, folderName: null, pathVars: {} };
		expect(skippedOnStream(req({ headers, scripts: { pre: '' } }), ctx)).toEqual(['the post-request script']);
	});
});

describe('the query of a GraphQL or MCP call', () => {
	it('goes on the address, encoded, with its variables left for the native side to fill', () => {
		const cases: [string, Record<string, string> | null, string][] = [
			['http://h/api/graph', { x: '1', 'a b': 'c&d' }, 'http://h/api/graph?x=1&a%20b=c%26d'],
			['http://h/g?v=2', { x: '1' }, 'http://h/g?v=2&x=1'],
			['http://h/g?', { x: '1' }, 'http://h/g?x=1'],
			['http://h/g#top', { x: '1' }, 'http://h/g?x=1#top'],
			['{{base}}/g', { key: '{{api key}}/{{k}}' }, '{{base}}/g?key={{api key}}%2F{{k}}'],
			['http://h/g', { '': 'nameless' }, 'http://h/g'],
			['http://h/g', null, 'http://h/g']
		];
		for (const [url, query, sent] of cases) expect(withQuery(url, query), url).toBe(sent);
	});
});

describe("what a send's test script stored", () => {
	const stored = (extracted: Record<string, string> | null) => ({ status: 200, headers: {}, body: '{}', duration_ms: 1, extracted });

	it('is read by later sends of the project over the environment, and by none after the project changes or closes', async () => {
		const { RunVariables } = await import('$lib/env/runVariables.svelte');
		const layer = new RunVariables();
		let project = 'p1';
		let reply = stored(null);
		native = new FakeNative().on('send_request', () => reply);
		const store = new RunStore();
		store.host = fakeHost({
			settings: () => ({ confirmDestructive: false, warnUnresolvedVars: false, autoStreamSse: false }),
			activeVariables: () => layer.over({ base: 'http://h.test', token: 'from-env' }, project),
			keepRunVariables: (r, values) => layer.keep(project, r.name, values)
		});
		const sentVariables = () => native!.calls.filter((c) => c.cmd === 'send_request').at(-1)!.args.envVariables;

		// WHAT HAPPENS | WHAT THE SEND BEFORE THE PROBE STORES | THE VARIABLES THE PROBE THEN CARRIES
		const steps: [string, () => void, Record<string, string> | null, Record<string, string>][] = [
			['Login stores a token and a base', () => {}, { token: 't-1', base: 'http://login.test' }, { base: 'http://login.test', token: 't-1' }],
			['a reply that stores nothing leaves them', () => {}, null, { base: 'http://login.test', token: 't-1' }],
			['a second login replaces the token only', () => {}, { token: 't-2' }, { base: 'http://login.test', token: 't-2' }],
			['another project reads none of them', () => (project = 'p2'), null, { base: 'http://h.test', token: 'from-env' }],
			['nor the first once it closed', () => { project = 'p1'; layer.clear(); }, null, { base: 'http://h.test', token: 'from-env' }]
		];
		for (const [what, before, stores, expected] of steps) {
			before();
			reply = stored(stores);
			await store.sendFromTab(req({ name: 'Login', url: '{{base}}/login' }));
			reply = stored(null);
			await store.sendFromTab(req({ name: 'Me', url: '{{base}}/me', headers: { Authorization: 'Bearer {{token}}' } }));
			expect({ what, vars: sentVariables() }).toEqual({ what, vars: expected });
		}
	});

	it('is read by a send made while the reply that stored it still writes its history row', async () => {
		const { RunVariables } = await import('$lib/env/runVariables.svelte');
		const layer = new RunVariables();
		let reply = stored({ token: 't-early' });
		native = new FakeNative().on('send_request', () => reply);
		const store = new RunStore();
		let release = () => {};
		const held = new Promise<number>((resolve) => (release = () => resolve(1)));
		store.host = fakeHost({
			settings: () => ({ confirmDestructive: false, warnUnresolvedVars: false, autoStreamSse: false }),
			activeVariables: () => layer.over({ token: 'from-env' }, 'p'),
			keepRunVariables: (r, values) => layer.keep('p', r.name, values),
			record: () => held
		});
		const login = store.sendFromTab(req({ name: 'Login', url: 'http://h.test/login' }));
		await vi.waitFor(() => expect(Object.values(store.runs).some((r) => r.response !== null)).toBe(true));
		reply = stored(null);
		const me = store.sendFromTab(req({ name: 'Me', url: 'http://h.test/me', headers: { Authorization: 'Bearer {{token}}' } }));
		await vi.waitFor(() => expect(native!.calls.filter((c) => c.cmd === 'send_request')).toHaveLength(2));
		expect(native!.calls.filter((c) => c.cmd === 'send_request').at(-1)!.args.envVariables).toEqual({ token: 't-early' });
		release();
		await Promise.all([login, me]);
	});

	it('keeps a name from the reply as its own key, never as the prototype', async () => {
		const { RunVariables } = await import('$lib/env/runVariables.svelte');
		const layer = new RunVariables();
		layer.keep('p', 'Login', JSON.parse('{"__proto__": "x", "constructor": "y"}'));
		const vars = layer.over({}, 'p');
		expect(Object.keys(vars).sort()).toEqual(['__proto__', 'constructor']);
		expect(({} as Record<string, unknown>).x).toBeUndefined();
	});
});
