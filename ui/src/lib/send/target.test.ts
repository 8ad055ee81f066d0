import { describe, expect, it } from 'vitest';
import { HistoryDb } from '$lib/history/db';
import type { Request } from '$lib/tabs/request';
import { prepareSend, type SendContext, type SendEnv } from './prepare';
import { readHostsForTests } from '$lib/ipc/fake';
import { connectUrl, hostOf, keptHosts, routedHost, sendTarget } from './target';

const ACTIVE = { baseUrl: 'http://api.test', gw: 'https://gw.test:8443' };

const env: SendEnv = {
	activeVariables: () => ACTIVE,
	defaultHeaders: () => ({}),
	workspaceDir: () => '/w',
	projectId: () => 'p',
	authProvider: async () => undefined,
	chains: async () => [],
	runChain: async () => ({}),
	record: async () => null,
	db: new HistoryDb()
};

const ctx = (over: Partial<SendContext> = {}): SendContext => ({ provider: null, folder: null, folderName: null, pathVars: {}, ...over });
const req = (url: string, over: Partial<Request> = {}) => ({ name: 'r', method: 'GET', url, ...over }) as Request;

describe('the host a send connects to', () => {
	it.each<[string, Request, SendContext, string | null]>([
		['the environment fills the base', req('{{baseUrl}}/pets'), ctx(), 'api.test'],
		['an explicit environment replaces the active one', req('{{baseUrl}}/pets'), ctx({ envVariables: { baseUrl: 'http://other.test:81' } }), 'other.test:81'],
		['the folder is under the environment', req('{{baseUrl}}/pets'), ctx({ folder: { variables: { baseUrl: 'http://folder.test' } } }), 'api.test'],
		['a path variable is over every layer', req('{{baseUrl}}/pets'), ctx({ pathVars: { baseUrl: 'http://path.test' } }), 'path.test'],
		['an empty path variable is no value', req('{{baseUrl}}/pets'), ctx({ pathVars: { baseUrl: '' } }), 'api.test'],
		['an unknown name leaves no host', req('{{nowhere}}/pets'), ctx(), null],
		['no scheme reads as http', req('API.test:9/x'), ctx(), 'api.test:9'],
		['the request binds a gateway', req('{{baseUrl}}/pets', { routeMatcher: { matcher: 'edge', gatewayUrl: '{{gw}}' } } as Partial<Request>), ctx(), 'gw.test:8443'],
		['the provider binds a gateway', req('{{baseUrl}}/pets'), ctx({ provider: { id: 'p', name: 'P', routeMatcher: { matcher: 'edge', gatewayUrl: 'http://edge.test' } } as SendContext['provider'] }), 'edge.test'],
		['a blank gateway keeps the origin', req('{{baseUrl}}/pets', { routeMatcher: { matcher: 'edge', gatewayUrl: '  ' } } as Partial<Request>), ctx(), 'api.test']
	])('%s', async (_name, request, context, host) => {
		const target = sendTarget(request, context, ACTIVE);
		expect(await hostOf(readHostsForTests, connectUrl(request.url, target.route), target.vars)).toBe(host);
		// The send road sends with exactly these variables and this route.
		const out = await prepareSend(env, request, context);
		if (!('prepared' in out)) throw new Error(out.error);
		expect(await hostOf(readHostsForTests, connectUrl(out.prepared.args.url, out.prepared.route), out.prepared.args.envVariables ?? {})).toBe(host);
		expect(out.prepared.args.routeGatewayUrl ?? null).toBe(target.route?.gatewayUrl ?? null);
	});
});

describe('the host a bound gateway sends to', () => {
	const bound = { matcher: 'edge', gatewayUrl: '{{gw}}' };
	const target = (over: Partial<Request> = {}) => {
		const request = req('{{baseUrl}}/pets', { routeMatcher: bound, ...over } as Partial<Request>);
		return { request, target: sendTarget(request, ctx(), ACTIVE) };
	};
	const seen: unknown[] = [];
	const preview = (matched: boolean) => async (_m: unknown, binding: { gatewayUrl?: string }, requests: unknown[]) => {
		seen.push([binding.gatewayUrl, requests]);
		return [{ matched, url: matched ? `${binding.gatewayUrl}/edge/pets` : 'http://api.test/pets' }];
	};
	const failing = async () => Promise.reject(new Error('no native side'));
	it.each<[string, Partial<Request>, { name: string }[], Parameters<typeof routedHost>[3], string | null]>([
		['a route that takes the request', {}, [{ name: 'edge' }], preview(true), 'gw.test:8443'],
		['no route that takes it', {}, [{ name: 'edge' }], preview(false), 'api.test'],
		['a matcher the project lacks', {}, [], preview(true), 'api.test'],
		['a rewrite that cannot be read', {}, [{ name: 'edge' }], failing, 'gw.test:8443'],
		['a gRPC call, which may be transcoded', { protocol: 'grpc' } as Partial<Request>, [{ name: 'edge' }], preview(false), 'gw.test:8443']
	])('%s', async (_name, over, matchers, rewrite, host) => {
		const { request, target: t } = target(over);
		expect(await routedHost(request, t, matchers, rewrite, readHostsForTests)).toBe(host);
	});

	it('asks the rewrite with the variables the send resolves', async () => {
		seen.length = 0;
		const { request, target: t } = target();
		await routedHost(request, t, [{ name: 'edge' }], preview(true), readHostsForTests);
		expect(seen).toEqual([['https://gw.test:8443', [{ name: 'r', method: 'GET', url: 'http://api.test/pets' }]]]);
	});
});

describe('the kept answers of the native reader', () => {
	it('asks only what it was not asked under the same variables, and stays within its room', async () => {
		const asked: string[][] = [];
		const read = keptHosts(async (urls, vars) => (asked.push(urls), readHostsForTests(urls, vars)), 3);
		expect(await read(['http://a.test', '{{b}}/x', 'http://a.test'], { b: 'http://b.test' })).toEqual(['a.test', 'b.test', 'a.test']);
		expect(await read(['{{b}}/x'], { b: 'http://b.test' })).toEqual(['b.test']);
		expect(await read(['{{b}}/x'], { b: 'http://c.test' })).toEqual(['c.test']);
		expect(await read(['http://d.test', 'http://e.test'], {})).toEqual(['d.test', 'e.test']);
		expect(asked).toEqual([['http://a.test', '{{b}}/x'], ['{{b}}/x'], ['http://d.test', 'http://e.test']]);
	});
});
