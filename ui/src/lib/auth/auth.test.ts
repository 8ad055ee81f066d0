import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { AuthProvidersStore, NO_NAME } from './providers.svelte';
import { formProblem, fromForm, setSetting, settingOf, toForm, type ProviderForm } from './form';
import { choicesOf, frontendApiOf, INTEGRATION_SETTINGS, knownKeys, withSecretPlace } from './settings';
import { newProvider, normaliseProvider, sameProvider, slug, type AuthProvider } from './model';
import { discoverInto, deviceEndpointMissing } from './discover';
import { addFetched, hasDirectory, listSenders, refreshSenders } from './directory';
import { CANCELLED, clock, NO_PROJECT, SIGNED_IN, SignIn } from './signin.svelte';

describe('auth providers store', () => {
	let native: FakeNative;
	let disk: Map<string, AuthProvider>;
	let order: string[];

	beforeEach(() => {
		native = new FakeNative();
		disk = new Map();
		order = [];
		native.on('auth_list', () => [...disk.values()]);
		native.on('auth_write_provider', ({ provider, previousName }) => {
			const p = provider as AuthProvider;
			// As the native side: a file holding another provider is kept, unless it is this one's old name.
			const held = disk.get(slug(p.name));
			if (held && held.name !== p.name && held.name !== previousName) {
				throw `the file ${slug(p.name)}.yaml already holds the auth provider "${held.name}"; choose another name`;
			}
			order.push(`write ${slug(p.name)}`);
			disk.set(slug(p.name), p);
			return null;
		});
		native.on('auth_delete_provider', ({ name }) => {
			order.push(`delete ${slug(name as string)}`);
			disk.delete(slug(name as string));
			return null;
		});
	});
	afterEach(() => native.uninstall());

	it('loads for a project, and a switch clears the selection, the dialog and the sender directory', async () => {
		disk.set('a', newProvider('a', 'oauth2'));
		const store = new AuthProvidersStore(() => {});
		await store.loadForProject('/one');
		expect(store.providers.map((p) => p.name)).toEqual(['a']);
		store.select('a');
		store.openAddDialog();
		store.senderDirectory = { a: [{ id: 'u1', label: 'U' }] };
		expect(store.selected?.name).toBe('a');
		await store.loadForProject(null);
		expect([store.providers, store.selectedName, store.addOpen, store.senderDirectory, store.hasWorkspace]).toEqual([[], null, false, {}, false]);
		store.select('missing');
		expect(store.selectedName).toBeNull();
	});

	it('renames by writing the new file before deleting the old, and keeps a file both names share', async () => {
		const store = new AuthProvidersStore(() => {});
		await store.loadForProject('/ws');
		await store.save(newProvider('Main', 'oauth2'));
		store.select('Main');
		await store.save({ ...newProvider('Main 2', 'oauth2') }, 'Main');
		expect(order).toEqual(['write Main', 'write Main-2', 'delete Main']);
		expect(store.selectedName).toBe('Main 2');
		order.length = 0;
		await store.save(newProvider('Main-2', 'oauth2'), 'Main 2');
		expect(order).toEqual(['write Main-2']);
		await expect(store.save(newProvider('  ', 'script'))).rejects.toThrow(NO_NAME);
		expect(store.freshName('Main-2')).toBe('Main-2 2');
	});

	it('saves every secret name its own fields name into secretRefs, once and after those listed', async () => {
		const store = new AuthProvidersStore(() => {});
		await store.loadForProject('/ws');
		const oauth = newProvider('Login', 'oauth2');
		oauth.oauth = { ...oauth.oauth!, clientSecretRef: ' CLIENT_SECRET ', refreshTokenRef: 'LISTED' };
		oauth.secretRefs = ['LISTED'];
		oauth.senders = [{ id: 'ada', label: 'Ada', secretRef: 'ADA_PASSWORD' }, { id: 'bob', label: 'Bob', secretRef: 'CLIENT_SECRET' }];
		const clerk = { ...newProvider('Clerk', 'integration', 'clerk'), config: { secretKeyRef: 'CLERK_SECRET_KEY', frontendApi: 'https://x' } };
		const aws = newProvider('Signer', 'awsSigV4');
		aws.aws = { ...aws.aws!, accessKeyIdRef: 'AWS_ID', secretAccessKeyRef: 'AWS_KEY' };
		for (const p of [oauth, clerk, aws]) await store.save(p);
		expect(disk.get('Login')!.secretRefs).toEqual(['LISTED', 'CLIENT_SECRET', 'ADA_PASSWORD']);
		expect(disk.get('Clerk')!.secretRefs).toEqual(['CLERK_SECRET_KEY']);
		expect(disk.get('Signer')!.secretRefs).toEqual(['AWS_ID', 'AWS_KEY']);
	});

	it.each([
		["OAuth provider 'Login' needs secret 'CLIENT_SECRET' (client secret)", "OAuth provider 'Login' needs secret 'CLIENT_SECRET' (client secret). Store its value under Secrets in the Environments view."],
		['token endpoint answered 401', 'token endpoint answered 401']
	])('a failure %s tells where the secret goes', (message, shown) => expect(withSecretPlace(message)).toBe(shown));

	it('runs the save scan on the written document and its file just before each write', async () => {
		const store = new AuthProvidersStore(() => {});
		store.beforeWrite = (provider, file) => order.push(`scan ${file} ${provider.name}`);
		await store.loadForProject('/ws');
		await store.save(newProvider(' Gate ', 'oauth2'));
		await store.save(newProvider('Gate 2', 'oauth2'), 'Gate');
		await expect(store.save(newProvider('', 'oauth2'))).rejects.toThrow(NO_NAME);
		expect(order).toEqual(['scan .morvane/auth/Gate.yaml Gate', 'write Gate', 'scan .morvane/auth/Gate 2.yaml Gate 2', 'write Gate-2', 'delete Gate']);
	});

	it('renames within the file both names share, and still refuses to replace another provider there', async () => {
		const store = new AuthProvidersStore(() => {});
		await store.loadForProject('/ws');
		await store.save(newProvider('a b', 'script'));
		store.select('a b');
		await store.save(newProvider('a-b', 'script'), 'a b');
		expect(order).toEqual(['write a-b', 'write a-b']);
		expect(store.providers.map((p) => p.name)).toEqual(['a-b']);
		expect(store.selectedName).toBe('a-b');
		await expect(store.save(newProvider('a/b', 'script'))).rejects.toThrow('already holds the auth provider "a-b"');
		await expect(store.save(newProvider('a/b', 'script'), 'a b')).rejects.toThrow('already holds');
		expect(store.providers.map((p) => p.name)).toEqual(['a-b']);
	});

	it('tells what names a provider of its new name or its deletion, not of a save under the same name', async () => {
		const store = new AuthProvidersStore(() => {});
		const told: [string, string | null][] = [];
		store.onRenamed = (from, to) => told.push([from, to]);
		await store.loadForProject('/ws');
		await store.save(newProvider('Main', 'oauth2'));
		await store.save(newProvider('Main', 'oauth2'), 'Main');
		await store.save(newProvider('Main-2', 'oauth2'), 'Main');
		await store.remove('Main-2');
		expect(told).toEqual([
			['Main', 'Main-2'],
			['Main-2', null]
		]);
	});
});

const documents: AuthProvider[] = [
	{
		name: 'Login',
		kind: 'oauth2',
		oauth: {
			grant: 'authorizationCode',
			issuer: 'https://id.example.com',
			clientId: 'app',
			clientSecretRef: 'CLIENT_SECRET',
			scopes: ['openid', 'profile'],
			redirectPort: 8765,
			redirectPath: '/cb',
			pkce: false,
			clientAuth: 'post',
			extraParams: { prompt: 'consent' },
			tokenField: 'id_token'
		},
		secretRefs: ['CLIENT_SECRET'],
		senders: [{ id: 'alice', label: 'Alice', tenant: 't1' }],
		inject: { target: 'query', name: 'access_token', template: '{{token}}' }
	},
	{ name: 'Machine', kind: 'oauth2', oauth: { grant: 'clientCredentials', tokenUrl: 'http://127.0.0.1/token', clientId: 'svc' } },
	{
		name: 'Aws',
		kind: 'awsSigV4',
		aws: { region: 'eu-west-1', service: 's3', accessKeyIdRef: 'AK', secretAccessKeyRef: 'SK', sessionTokenRef: 'ST', stsEndpoint: 'https://sts.example.com' },
		secretRefs: ['AK', 'SK', 'ST']
	},
	{
		name: 'Legacy',
		kind: 'request',
		request: { name: 'Legacy token', method: 'POST', url: 'http://127.0.0.1/login', headers: { accept: 'application/json' }, body: { contentType: 'application/json', content: '{"u":"{{user}}"}' } },
		extract: { var: 'token', from: 'header', path: 'x-token' }
	},
	{ name: 'Js', kind: 'script', script: '.morvane/auth/js.js', config: { user: 'me' }, inject: { target: 'header' } }
];

// One document per integration, each with a key no field knows ("x-note", or a value with spaces
// and "=") and an empty known value, which must come back exactly.
const integrations: [AuthProvider, (form: ProviderForm) => void, Record<string, string>][] = [
	[
		{ name: 'Kc', kind: 'integration', integration: 'keycloak', config: { baseUrl: 'https://sso.test', realm: 'demo', grant: 'password', clientSecretRef: 'KC', scope: '', 'x-note': ' a = b ' }, secretRefs: ['KC', 'PASSWORD'] },
		(f) => setSetting(f, 'realm', 'other'),
		{ realm: 'other' }
	],
	[
		{ name: 'A0', kind: 'integration', integration: 'auth0', config: { domain: 't.auth0.test', audience: 'https://api', mgmtTokenRef: 'MGMT', 'x-note': 'kept' }, senders: [{ id: 'a@x', label: 'A', secretRef: 'PW' }] },
		(f) => setSetting(f, 'grant', 'urn:custom'),
		{ grant: 'urn:custom' }
	],
	[
		{ name: 'Sb', kind: 'integration', integration: 'supabase', config: { projectUrl: 'https://x.supabase.co', anonKey: 'eyJ.anon', serviceRoleKeyRef: 'SR', 'x-note': 'kept' } },
		(f) => setSetting(f, 'anonKey', ''),
		{ anonKey: undefined! }
	],
	[
		{ name: 'Fb', kind: 'integration', integration: 'firebase', config: { apiKey: 'AIza', serviceAccountRef: 'GSA', baseUrl: 'http://127.0.0.1:9099', 'x-note': 'kept' }, secretRefs: ['GSA'] },
		(f) => setSetting(f, 'tokenField', 'refreshToken'),
		{ tokenField: 'refreshToken' }
	],
	[
		{ name: 'Ck', kind: 'integration', integration: 'clerk', config: { frontendApi: 'https://clerk.app.test', secretKeyRef: 'SK', template: 'api', 'x-note': 'kept' }, secretRefs: ['SK'] },
		(f) => setSetting(f, 'userId', 'user_1'),
		{ userId: 'user_1' }
	],
	[
		{ name: 'Sc', kind: 'script', script: '.morvane/auth/sc.js', config: { tenant: '{{tenant}}', ' spaced ': ' v ' } },
		(f) => f.config.push({ key: 'audience', value: 'api' }),
		{ audience: 'api' }
	],
	[
		{ name: 'Rq', kind: 'request', request: { name: 'Rq token', method: 'POST', url: 'http://127.0.0.1/t' } as AuthProvider['request'], extract: { var: 'token', from: 'body', path: 'jwt' }, config: { note: 'x' } },
		(f) => (f.config[0]!.value = 'y'),
		{ note: 'y' }
	],
	[
		{ name: 'Aw', kind: 'awsSigV4', aws: { region: 'eu-west-1', service: 'execute-api', accessKeyIdRef: 'AK', secretAccessKeyRef: 'SK' }, config: { roleArn: 'arn:aws:iam::1:role/r' } },
		(f) => f.config.splice(0, 1),
		{ roleArn: undefined! }
	]
];

describe('provider editors', () => {
	it.each(documents.map((d) => [d.kind, d] as const))('leave a %s document as it was', (_kind, doc) => {
		expect(fromForm(toForm(doc))).toEqual(normaliseProvider(doc));
		expect(sameProvider(fromForm(toForm(doc)), doc)).toBe(true);
	});

	it.each(integrations.map(([doc, edit, changed]) => [doc.integration ?? doc.kind, doc, edit, changed] as const))(
		'keep a %s document through its fields, and change only the edited setting',
		(_label, doc, edit, changed) => {
			const form = toForm(doc);
			expect(fromForm(form)).toEqual(normaliseProvider(doc));
			// Every key shows either as its own field or among the other settings, never in both.
			const known = knownKeys(doc.kind === 'integration' ? doc.integration : undefined);
			for (const key of Object.keys(doc.config ?? {})) expect(known.has(key) ? settingOf(form, key) : form.config.find((r) => r.key === key)?.value).toBe(doc.config![key]);
			edit(form);
			const expected = { ...doc.config, ...changed };
			for (const [key, value] of Object.entries(changed)) if (value === undefined) delete expected[key];
			expect(fromForm(form)).toEqual(normaliseProvider({ ...doc, config: expected }));
		}
	);

	it('give each integration a field per setting, keep odd select values, and read a Clerk publishable key', () => {
		for (const settings of Object.values(INTEGRATION_SETTINGS)) expect(new Set(settings.map((s) => s.key)).size).toBe(settings.length);
		const grant = INTEGRATION_SETTINGS.keycloak.find((s) => s.key === 'grant')!;
		expect([choicesOf(grant, ''), choicesOf(grant, 'password'), choicesOf(grant, 'urn:x')]).toEqual([
			['client_credentials', 'password'],
			['client_credentials', 'password'],
			['client_credentials', 'password', 'urn:x']
		]);
		expect([frontendApiOf(`pk_test_${btoa('clerk.app.test$')}`), frontendApiOf(`pk_live_${btoa('clerk.app.test')}`), frontendApiOf('sk_test_abc'), frontendApiOf('pk_test_!!')]).toEqual([
			'https://clerk.app.test',
			null,
			null,
			null
		]);
	});

	it('keep a value the file holds empty, and refuse two settings of one name', () => {
		const form = toForm({ name: 'k', kind: 'integration', integration: 'keycloak', config: { grant: '' } });
		setSetting(form, 'grant', 'password');
		setSetting(form, 'grant', '');
		expect(fromForm(form).config).toEqual({ grant: '' });
		form.config.push({ key: '', value: 'left blank' });
		expect(fromForm(form).config).toEqual({ grant: '' });
		form.config.push({ key: 'grant', value: 'x' });
		expect(formProblem(form)).toBe('Two settings are named "grant"; keep one.');
	});

	it('count nulls from the native side as absent, and a changed field as a change', () => {
		const wire = { name: 'n', kind: 'awsSigV4', script: null, aws: { region: 'r', service: 's', accessKeyIdRef: 'a', secretAccessKeyRef: 'b', sessionTokenRef: null } } as unknown as AuthProvider;
		const form = toForm(wire);
		expect(sameProvider(fromForm(form), wire)).toBe(true);
		form.region = 'r2';
		expect(sameProvider(fromForm(form), wire)).toBe(false);
	});

	it('write what was typed into each kind', () => {
		const oauth = toForm(newProvider('O', 'oauth2'));
		oauth.oauth.tokenUrl = ' http://t ';
		oauth.scopes = 'a, b  c';
		oauth.redirectPort = '9000';
		oauth.extraParams = 'x=1\n\ny = 2';
		oauth.pkce = '';
		expect(fromForm(oauth).oauth).toEqual({ grant: 'authorizationCode', clientId: '', tokenUrl: 'http://t', scopes: ['a', 'b', 'c'], redirectPort: 9000, extraParams: { x: '1', y: '2' } });

		const req = toForm(newProvider('R', 'request'));
		req.requestBody = '';
		req.extractPath = '';
		expect(fromForm(req).request?.body).toBeUndefined();
		expect(fromForm(req).extract).toEqual({ var: 'token', from: 'body' });

		const form = toForm(documents[0]!);
		form.injectTarget = '';
		form.senders.push({ id: ' ', label: 'blank rows are dropped' });
		expect(fromForm(form).inject).toBeUndefined();
		expect(fromForm(form).senders).toEqual(documents[0]!.senders);
	});

	it.each([
		['', '', 'Give the provider a name before saving it.'],
		['p', '70000', 'The redirect port is a whole number from 0 to 65535.'],
		['p', '80.5', 'The redirect port is a whole number from 0 to 65535.'],
		['p', '0', null]
	])('name %j, port %j: %s', (name, port, problem) => {
		const form = toForm(newProvider('x', 'oauth2'));
		form.name = name;
		form.redirectPort = port;
		expect(formProblem(form)).toBe(problem);
	});
});

describe('discover', () => {
	let native: FakeNative;
	beforeEach(() => (native = new FakeNative()));
	afterEach(() => native.uninstall());

	it('keeps the issuer the engine answers and drops the explicit endpoints', async () => {
		native.on('auth_discover_oidc', ({ issuer }) => ({ issuer: String(issuer).replace(/\/+$/, ''), authorizationUrl: 'a', tokenUrl: 't', deviceAuthorizationUrl: null, userinfoUrl: null }));
		const form = toForm(newProvider('o', 'oauth2'));
		expect(await discoverInto(form)).toBeNull();
		expect(native.calls).toHaveLength(0);
		form.oauth.issuer = ' https://id.example.com// ';
		form.oauth.tokenUrl = 'old';
		form.grant = 'deviceCode';
		const found = await discoverInto(form);
		expect([form.oauth.issuer, form.oauth.tokenUrl, deviceEndpointMissing(form, found!)]).toEqual(['https://id.example.com', '', true]);
	});
});

describe('sign-in', () => {
	let native: FakeNative;
	let release: ((v: unknown) => void) | null;
	let fail: ((e: unknown) => void) | null;
	const target = { workspaceDir: '/ws', projectId: 'p1', providerName: 'Login', envVariables: {}, sender: null };

	beforeEach(() => {
		native = new FakeNative();
		release = fail = null;
		native.on('auth_begin_authorization', () => ({ flowId: 'f1', authorizationUrl: 'http://auth', redirectUri: 'http://127.0.0.1:1/cb', expiresInSecs: 300 }));
		native.on('auth_begin_device_authorization', () => ({ flowId: 'd1', userCode: 'ABCD', verificationUri: 'http://v', verificationUriComplete: null, expiresInSecs: 600, intervalSecs: 5 }));
		const wait = () => new Promise((resolve, reject) => ((release = resolve), (fail = reject)));
		native.on('auth_await_authorization', wait);
		native.on('auth_await_device_authorization', wait);
		native.on('auth_cancel_authorization', () => {
			fail?.('sign-in for \'Login\' was refused: cancelled');
			return true;
		});
	});
	afterEach(() => native.uninstall());

	const settle = () => new Promise((r) => setTimeout(r, 0));

	it('opens the browser, counts down, and shows the credential once signed in', async () => {
		const opened: string[] = [];
		const flow = new SignIn(async (url) => void opened.push(url));
		const done = flow.signInWithBrowser(target);
		await settle();
		expect([flow.phase, flow.remaining, opened]).toEqual(['waiting', 300, ['http://auth']]);
		release!({ vars: { token: 'ey…' } });
		await done;
		expect([flow.phase, flow.headline, flow.result]).toEqual(['done', SIGNED_IN, { vars: { token: 'ey…' } }]);
	});

	it('reports a cancel as cancelled, and a browser that will not open as that step failing', async () => {
		const flow = new SignIn(async () => {});
		const done = flow.signInWithBrowser(target);
		await settle();
		await flow.cancel();
		await done;
		expect([flow.phase, flow.headline]).toEqual(['failed', CANCELLED]);
		expect(native.calls.find((c) => c.cmd === 'auth_cancel_authorization')?.args).toEqual({ flowId: 'f1', redirectUri: 'http://127.0.0.1:1/cb' });

		const broken = new SignIn(async () => Promise.reject(new Error('no browser')));
		await broken.signInWithBrowser(target);
		expect([broken.headline, broken.error]).toEqual(['Opening the browser failed', 'no browser']);
		expect(native.calls.filter((c) => c.cmd === 'auth_await_authorization')).toHaveLength(1);

		await broken.signInWithBrowser({ ...target, projectId: null });
		expect(broken.headline).toBe(NO_PROJECT);
	});

	it('shows the device code and stops waiting on cancel, ignoring a late approval', async () => {
		native.on('auth_cancel_authorization', () => true);
		const flow = new SignIn();
		const done = flow.signInWithDevice(target);
		await settle();
		expect([flow.device?.userCode, flow.headline]).toEqual(['ABCD', 'Enter the code below at the verification address. Checking every 5 s.']);
		await flow.cancel();
		expect(native.calls.find((c) => c.cmd === 'auth_cancel_authorization')?.args).toEqual({ flowId: 'd1', redirectUri: null });
		release!({ vars: { token: 'late' } });
		await done;
		expect([flow.phase, flow.headline, flow.result]).toEqual(['failed', CANCELLED, null]);
		expect([clock(0), clock(61), clock(600)]).toEqual(['0:00', '1:01', '10:00']);
	});
});

describe('sender directory', () => {
	let native: FakeNative;
	beforeEach(() => {
		native = new FakeNative();
		for (const cmd of ['auth_list_oidc_senders', 'auth_list_clerk_users', 'auth_list_firebase_users', 'auth_list_supabase_users', 'auth_list_auth0_users'])
			native.on(cmd, () => [{ id: cmd, label: cmd }]);
	});
	afterEach(() => native.uninstall());
	const ctx = { workspaceDir: '/ws', projectId: 'p', envVariables: {} };

	it.each([
		[newProvider('o', 'oauth2'), 'auth_list_oidc_senders'],
		[newProvider('c', 'integration', 'clerk'), 'auth_list_clerk_users'],
		[newProvider('f', 'integration', 'firebase'), 'auth_list_firebase_users'],
		[newProvider('s', 'integration', 'supabase'), 'auth_list_supabase_users'],
		[newProvider('a', 'integration', 'auth0'), 'auth_list_auth0_users']
	])('%o lists through %s', async (provider, cmd) => {
		expect(hasDirectory(provider)).toBe(true);
		expect((await listSenders(provider, ctx))[0]!.id).toBe(cmd);
	});

	it('refuses providers without a directory, and caches a listing per provider until forced', async () => {
		const keycloak = newProvider('k', 'integration', 'keycloak');
		expect(hasDirectory(keycloak)).toBe(false);
		await expect(listSenders(keycloak, ctx)).rejects.toThrow('has no user directory');
		const store = new AuthProvidersStore(() => {});
		native.on('auth_list', () => []);
		await store.loadForProject('/ws');
		const o = newProvider('o', 'oauth2');
		await store.directory(o, ctx);
		await store.directory(o, ctx);
		await store.directory(o, ctx, true);
		expect(native.calls.filter((c) => c.cmd === 'auth_list_oidc_senders')).toHaveLength(2);
	});

	it('adds a picked user once, makes it a Clerk default, and refreshes added senders', () => {
		const form = toForm(newProvider('c', 'integration', 'clerk'));
		addFetched(form, { id: 'u1', label: 'Ann', tenant: 'acme', vars: { email: 'a@x' } });
		addFetched(form, { id: 'u1', label: 'Ann' });
		addFetched(form, { id: 'u2', label: 'Bob' });
		expect(form.senders).toEqual([{ id: 'u1', label: 'Ann', tenant: 'acme', vars: { email: 'a@x' } }, { id: 'u2', label: 'Bob' }]);
		expect(fromForm(form).config).toEqual({ userId: 'u1' });
		expect(refreshSenders(form, [{ id: 'u1', label: 'Ann B' }])).toEqual(['u2']);
		expect(form.senders[0]).toEqual({ id: 'u1', label: 'Ann B', vars: { email: 'a@x' } });
	});
});
