import { describe, expect, it } from 'vitest';
import type { Request } from '$lib/tabs/request';
import { authMap } from './authMap';
import type { AuthProvider } from './model';

const req = (name: string, url: string, auth?: Request['auth']): Request => ({ name, method: 'GET', url, ...(auth ? { auth } : {}) });
const auth: AuthProvider[] = [
	{
		name: 'keycloak',
		kind: 'integration',
		integration: 'keycloak',
		config: { clientSecret: 'top-secret-value' },
		senders: [
			{ id: 'alice', label: 'Alice', tenant: 'acme', secretRef: 'ALICE_PW', vars: { password: 'hunter2' } },
			{ id: 'bob', label: '' }
		]
	},
	{ name: 'script', kind: 'script', script: 'token.js' }
];
const rows = authMap({
	auth,
	apis: [
		{
			name: 'Shop',
			auth: { provider: 'keycloak', defaultSender: 'alice', rules: [{ match: '/admin/**', provider: 'script' }, { match: '/public/**', none: true }] },
			endpoints: [
				{ path: '/users', request: req('list', '{{baseUrl}}/users') },
				{ path: '/admin/stats', request: req('stats', '{{baseUrl}}/admin/stats') },
				{ path: '/public/ping', request: req('ping', '{{baseUrl}}/public/ping') },
				{ path: '/me', request: req('me', '{{baseUrl}}/me', { provider: 'keycloak', sender: 'bob' }) }
			]
		},
		{ name: 'Open', endpoints: [{ path: '/x', request: req('x', '/x') }] }
	],
	collections: [
		{
			name: 'Saved',
			defaults: { auth: { provider: 'gone' } },
			requests: [req('inherits', '/a'), req('own', '/b', { provider: 'script' }), req('none', '/c', { provider: '@none' })]
		}
	]
});

describe('Auth Map', () => {
	const byName = Object.fromEntries(rows.map((r) => [r.name, r]));

	it('lists every auth provider with its kind and sender labels, and names only a missing one', () => {
		expect(rows.map((r) => [r.name, r.kind, r.senders])).toEqual([
			['keycloak', 'Keycloak', ['Alice (acme)', 'bob']],
			['script', 'Script', []],
			['gone', null, []]
		]);
	});

	it.each([
		['keycloak', [['Shop', '/users', 'Alice (acme)'], ['Shop', '/me', 'bob']], []],
		['script', [['Shop', '/admin/stats', null]], [['Saved', 'own', null]]],
		['gone', [], [['Saved', 'inherits', null]]]
	])('%s is used as a send resolves it', (name, endpoints, requests) => {
		const row = byName[name]!;
		expect(row.endpoints.map((u) => [u.owner, u.label, u.sender])).toEqual(endpoints);
		expect(row.requests.map((u) => [u.owner, u.label, u.sender])).toEqual(requests);
	});

	it('carries no credential', () => {
		const text = JSON.stringify(rows);
		for (const secret of ['top-secret-value', 'hunter2', 'ALICE_PW', 'token.js', 'clientSecret']) expect(text).not.toContain(secret);
	});
});
