import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { authProviders } from '$lib/auth/providers.svelte';
import type { AuthProvider } from '$lib/auth/model';
import { projects } from '$lib/projects/projects.svelte';
import { apiProviders } from '$lib/providers/apiProviders';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import { routeMatchers } from '$lib/routes/matchers.svelte';
import { authTools, perSenderPassword, sourceLabel } from './authTools';
import { tokenOrg } from './lookups';
import type { AgentCall } from './types';

const call = (name: string, args: Record<string, unknown>): AgentCall => ({ id: 'c', kind: 'tool', name, args, client: 'claude', clientVersion: null, session: null, agentSession: null });

describe('auth provider facts', () => {
	it.each<[string, Partial<AuthProvider>, string, boolean]>([
		['Keycloak without a grant', { kind: 'integration', integration: 'keycloak' }, 'Keycloak', false],
		['Keycloak with the password grant', { kind: 'integration', integration: 'keycloak', config: { grant: 'password' } }, 'Keycloak', true],
		['Firebase with a service account', { kind: 'integration', integration: 'firebase', config: { serviceAccountRef: 'SA' } }, 'Firebase', false],
		['Supabase', { kind: 'integration', integration: 'supabase' }, 'Supabase', true],
		['a gRPC request provider', { kind: 'request', request: { name: 'r', method: 'POST', url: 'x', protocol: 'grpc' } }, 'Custom endpoint · gRPC', false],
		['OAuth without a grant', { kind: 'oauth2' }, 'OAuth 2.0 · not configured', false],
		['OAuth client credentials', { kind: 'oauth2', oauth: { grant: 'clientCredentials', clientId: 'c' } }, 'OAuth 2.0 · Client credentials', false],
		['SigV4 with service and region', { kind: 'awsSigV4', aws: { service: 's3', region: 'eu-west-1', accessKeyIdRef: 'a', secretAccessKeyRef: 'b' } }, 'AWS SigV4 · s3 · eu-west-1', false],
		['a script', { kind: 'script' }, 'Script', false]
	])('%s', (_, provider, label, password) => {
		const p = { name: 'p', ...provider } as AuthProvider;
		expect([sourceLabel(p), perSenderPassword(p)]).toEqual([label, password]);
	});

	it.each<[string, Record<string, unknown>, string | null]>([
		['org_id first', { org_id: 'o1', tenant: 't' }, 'o1'],
		['an o object', { o: { id: 'o2' } }, 'o2'],
		['an organization list', { organization: ['a', 'b'] }, 'a, b'],
		['an organization object', { organization: { acme: {}, beta: {} } }, 'acme, beta'],
		['the Firebase tenant', { 'firebase.tenant': 'ft', tid: 'x' }, 'ft'],
		['nothing', { sub: 'u' }, null]
	])('token organisation: %s', (_, claims, expected) => expect(tokenOrg(claims)).toBe(expected));

});

describe('the auth tools over the page', () => {
	let native: FakeNative;
	beforeEach(() => {
		native = new FakeNative();
		projects.projects = [{ id: 'p', name: 'P', folder: '/w', createdAt: 0, lastOpenedAt: 0 } as (typeof projects.projects)[number]];
		projects.activeId = 'p';
		authProviders.providers = [
			{
				name: 'Kc',
				kind: 'integration',
				integration: 'keycloak',
				config: { grant: 'password', userId: 'alice' },
				senders: [
					{ id: 'alice', label: '', secretRef: 'A', vars: { tenantId: 'secret-tenant' } },
					{ id: 'bob', label: 'Bob', tenant: 'Acme EU', vars: {} }
				]
			}
		];
	});
	afterEach(() => {
		projects.activeId = null;
		authProviders.clear();
	});

	it('lists senders by name only, matching the tenant case-insensitively', async () => {
		const all = await authTools.list_senders!(call('list_senders', {}), {});
		expect(all).toEqual({
			senders: [
				{ provider: 'Kc', id: 'alice', label: 'alice', default: true, usable: true, varKeys: ['tenantId'] },
				{ provider: 'Kc', id: 'bob', label: 'Bob', tenant: 'Acme EU', default: false, usable: false, issue: 'no password set for this sender — add one in the app (Auth → Senders)' }
			]
		});
		expect(JSON.stringify(all)).not.toContain('secret-tenant');
		expect(await authTools.list_senders!(call('list_senders', { query: ' acme ' }), {})).toMatchObject({ senders: [{ id: 'bob' }] });
		await expect(authTools.list_senders!(call('list_senders', { provider: 'kc' }), {})).rejects.toThrow('unknown auth provider: kc — see list_auth_providers');
	});

	it('reports a failing organisation look-up per sender', async () => {
		native.on('auth_list_orgs', (args) => {
			if (args.sender === 'bob') throw "listing organizations is only supported for Clerk; 'Kc' can still take an explicit org";
			return [{ id: 'o1', slug: 'one', name: 'One', role: 'admin' }];
		});
		const answer = (await authTools.list_senders!(call('list_senders', { includeOrgs: true }), {})) as { senders: Record<string, unknown>[] };
		expect(answer.senders.map((s) => s.orgs ?? s.orgsError)).toEqual([
			[{ id: 'o1', slug: 'one', name: 'One', role: 'admin' }],
			"listing organizations is only supported for Clerk; 'Kc' can still take an explicit org"
		]);
	});

	it('hides a failed test through the native redactor, with the provider\'s secrets, and echoes the arguments', async () => {
		native
			.on('auth_test', () => {
				throw 'token endpoint said 401 for client secret s3cr-et';
			})
			.on('hide_sent_credentials', ({ response }) => ({ error: String((response as { error: string }).error).replace('s3cr-et', '•••') }));
		expect(await authTools.test_auth_provider!(call('test_auth_provider', { provider: 'Kc', sender: 'bob' }), {})).toEqual({
			ok: false,
			provider: 'Kc',
			sender: 'bob',
			error: 'token endpoint said 401 for client secret •••'
		});
		expect(native.argsOf('hide_sent_credentials')).toEqual([
			{ response: { error: 'token endpoint said 401 for client secret s3cr-et' }, workspaceDir: '/w', projectId: 'p', providerName: 'Kc' }
		]);
	});

	it('answers the produced names sorted, never their values', async () => {
		native.on('auth_test', () => ({ vars: { token: 'eyJsecret', expiresIn: '300' }, claims: { sub: 'u', org_id: 'org_9' } }));
		const answer = await authTools.test_auth_provider!(call('test_auth_provider', { provider: 'Kc' }), {});
		expect(answer).toEqual({ ok: true, provider: 'Kc', variables: ['expiresIn', 'token'], claims: { sub: 'u', org_id: 'org_9' }, tokenOrg: 'org_9' });
		expect(native.argsOf('auth_test')).toEqual([{ workspaceDir: '/w', projectId: 'p', providerName: 'Kc', envVariables: {}, sender: null, org: null }]);
	});

	it('lists cookies without values, sorted, a session cookie without expiry', async () => {
		native.on('cookies_list', () => [
			{ domain: 'b.test', path: '/', name: 'z', value: 'secret-z', secure: true, httpOnly: false, expires: 1768469400 },
			{ domain: 'b.test', path: '/', name: 'a', value: 'secret-a', secure: false, httpOnly: true },
			{ domain: 'a.test', path: '/', name: 'q', value: 'secret-q', secure: false, httpOnly: false, expires: 0 }
		]);
		const answer = await authTools.list_cookies!(call('list_cookies', { domain: 'B.TEST' }), {});
		expect(answer).toEqual({
			cookies: [
				{ name: 'a', domain: 'b.test', path: '/', expires: null, secure: false, httpOnly: true },
				{ name: 'z', domain: 'b.test', path: '/', expires: '2026-01-15T09:30:00.000Z', secure: true, httpOnly: false }
			],
			note: 'Cookie values are never returned.'
		});
	});

	it('takes exactly one of endpointId and request', async () => {
		const message = 'pass exactly one of "endpointId" (list_endpoints) or "request" (a saved request name)';
		await expect(authTools.get_effective_settings!(call('get_effective_settings', {}), {})).rejects.toThrow(message);
		await expect(authTools.get_effective_settings!(call('get_effective_settings', { endpointId: 'x', request: 'y' }), {})).rejects.toThrow(message);
	});

	describe('over an endpoint', () => {
		const own = { name: 'getPet', method: 'GET', url: 'http://pets.test/pets/{{id}}', routeMatcher: { matcher: 'edge', upstream: 'pets' } };
		const plain = { name: 'listPets', method: 'GET', url: 'http://pets.test/pets' };
		beforeEach(() => {
			apiProviders.providers = [
				{ id: 'pets', name: 'Pets', settings: { timeoutMs: 5 }, routeMatcher: { matcher: 'other' }, endpoints: [{ request: own, path: '/pets/{id}' }, { request: plain, path: '/pets' }] } as unknown as ApiProvider
			];
			routeMatchers.matchers = [{ name: 'edge', kind: 'kong', config: 'x' }];
		});
		afterEach(() => {
			apiProviders.providers = [];
			routeMatchers.matchers = [];
		});

		it("layers the provider's settings under its name", async () => {
			native.on('effective_settings', () => ({ timeoutMs: { value: 5, source: 'provider', name: 'Pets' } }));
			const answer = await authTools.get_effective_settings!(call('get_effective_settings', { endpointId: 'pets:GET http://pets.test/pets' }), {});
			expect(answer).toMatchObject({ target: 'GET /pets (provider Pets)', settings: { timeoutMs: { source: 'provider' } } });
			expect(native.argsOf('effective_settings')).toEqual([
				{ settings: null, layers: { collection: null, collectionName: null, provider: { timeoutMs: 5 }, providerName: 'Pets', scripts: null }, workspaceDir: '/w', hideProxyUser: true }
			]);
		});

		it("previews the endpoint's own binding over the provider's, and names a matcher that is not there", async () => {
			native.on('route_preview', () => [{ name: 'getPet', matched: true, url: 'http://gw.test/v1/pets/{{id}}', service: 'pets-svc' }]);
			expect(await authTools.preview_route!(call('preview_route', { endpointId: 'GET http://pets.test/pets/{{id}}' }), {})).toEqual({
				specUrl: own.url,
				bound: true,
				matcher: 'edge',
				upstream: 'pets',
				matched: true,
				gatewayUrl: 'http://gw.test/v1/pets/{{id}}',
				service: 'pets-svc'
			});
			expect(native.argsOf('route_preview')[0]).toMatchObject({ matcher: { name: 'edge' }, binding: { matcher: 'edge', upstream: 'pets' }, requests: [own] });
			expect(await authTools.preview_route!(call('preview_route', { endpointId: 'pets:GET http://pets.test/pets' }), {})).toEqual({
				specUrl: plain.url,
				bound: true,
				matcher: 'other',
				error: 'the route matcher "other" this binding names does not exist in the project'
			});
		});
	});
});

