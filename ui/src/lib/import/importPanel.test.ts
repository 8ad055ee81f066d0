import { describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import type { Chain } from '$lib/chains/model';
import type { Request } from '$lib/tabs/request';
import { ImportPanel, NO_FOLDER, nodeId, translationSentence, variablesRead, wireChain, type PostmanAnswer } from './importPanel.svelte';

const get = (name: string, url: string, more: Partial<Request> = {}): Request => ({ name, method: 'GET', url, ...more });

function panel(
	options: {
		folder?: string | null;
		picked?: string | null;
		saveFails?: boolean;
		writeFails?: boolean;
		variables?: Record<string, string>;
		refusedSecret?: string;
	} = {}
) {
	const saved: Request[] = [];
	const writes: number[] = [];
	let picks = 0;
	const chains: Chain[] = [];
	const set: string[] = [];
	const secrets: string[] = [];
	const kept: string[] = [];
	const taken = new Set(['c', 'c 2']);
	const p = new ImportPanel({
		folder: () => (options.folder === undefined ? '/w' : options.folder),
		saveRequests: async (requests) => {
			if (options.writeFails) throw new Error('cannot write /w/requests.yaml: disk full');
			writes.push(requests.length);
			saved.push(...requests);
			return { collectionPath: '/w/api/users.yaml' };
		},
		pickFile: async () => {
			picks++;
			return options.picked === undefined ? 'picked/c.json' : options.picked;
		},
		chains: {
			freshName: (base) => {
				if (!taken.has(base)) return base;
				for (let n = 2; ; n++) if (!taken.has(`${base} ${n}`)) return `${base} ${n}`;
			},
			save: async (chain) => {
				if (options.saveFails) throw new Error('disk full');
				chains.push(chain);
			}
		},
		activeVariables: () => options.variables ?? { HOST: 'h' },
		setVariable: (name, value) => set.push(`${name}=${value}`),
		projectId: () => 'p1',
		storeSecret: async (name, value) => {
			if (name === options.refusedSecret) throw 'the keychain is not available on this desktop';
			secrets.push(`${name}=${value}`);
		},
		keychain: () => true,
		recordKept: (names, store) => kept.push(`${names.join(',')} in ${store}`)
	});
	return { p, saved, chains, set, secrets, kept, writes, picks: () => picks };
}

const answer = (over: Partial<PostmanAnswer> = {}): PostmanAnswer => ({
	requests: [],
	skipped: [],
	outputs: [],
	translated: { scriptedRequests: 0, assertions: 0, extractions: 0, hooks: 0 },
	...over
});

describe('chain wiring', () => {
	it('joins producers to the later readers, in request order, and notes what nobody reads', () => {
		const a = answer({
			requests: [
				get('Auth / Log in!', '{{base}}/login'),
				get('Profile', '{{base}}/me', { headers: { Authorization: 'Bearer {{ token }}' } }),
				get('Unrelated', '{{base}}/x'),
				get('¿¿', '{{base}}/y', { body: { contentType: 'a/b', content: '', parts: [{ name: 'p', kind: 'text', value: '{{rid}}' }] } })
			],
			outputs: [
				{ request: 'Auth / Log in!', extractions: [{ var: 'token', from: 'body', path: 'token' }, { var: 'unused', from: 'status' }] },
				{ request: 'Profile', extractions: [{ var: 'rid', from: 'header', path: 'X-Id' }, { var: 'alpha', from: 'status' }] }
			]
		});
		const wiring = wireChain(a, 'c.JSON', 'api/users.yaml', (base) => `${base} 3`);
		expect(wiring.wired).toEqual(['rid', 'token']);
		expect(wiring.notes).toEqual([
			'alpha: published by a script but nothing later reads {{alpha}}, so it was not wired into a chain.',
			'unused: published by a script but nothing later reads {{unused}}, so it was not wired into a chain.'
		]);
		expect(wiring.chain).toEqual({
			formatVersion: 3,
			name: 'c 3',
			nodes: [
				{ id: 'auth-log-in-0', type: 'request', position: { x: 0, y: 0 }, request: { collection: 'api/users.yaml', name: 'Auth / Log in!' }, extract: a.outputs[0]!.extractions },
				{ id: 'profile-1', type: 'request', position: { x: 260, y: 0 }, request: { collection: 'api/users.yaml', name: 'Profile' }, extract: a.outputs[1]!.extractions },
				{ id: 'step-3', type: 'request', position: { x: 520, y: 0 }, request: { collection: 'api/users.yaml', name: '¿¿' } }
			],
			edges: [
				{ id: 'auth-log-in-0->profile-1', source: 'auth-log-in-0', target: 'profile-1' },
				{ id: 'profile-1->step-3', source: 'profile-1', target: 'step-3' }
			]
		});
	});

	it('makes no chain when nothing is wired, and a variable read only earlier is not wired', () => {
		const a = answer({
			requests: [get('Reader', '{{token}}'), get('Producer', '/p')],
			outputs: [{ request: 'Producer', extractions: [{ var: 'token', from: 'status' }] }]
		});
		const wiring = wireChain(a, 'x.json', 'requests.yaml', (b) => b);
		expect(wiring.chain).toBeNull();
		expect(wiring.notes).toEqual(['token: published by a script, but only requests before it read {{token}}, so it was not wired into a chain.']);
	});

	// HOW THE LATER REQUEST READS {{token}}
	it.each([
		['the bearer template its collection auth became', { inject: { target: 'header', name: 'Authorization', template: 'Bearer {{token}}' } }],
		['an API key template', { inject: { target: 'query', name: 'key', template: '{{ token }}' } }],
		['the name of the header its inject fills', { inject: { target: 'header', name: 'X-{{token}}' } }],
		['its inline auth user name', { inline: { scheme: 'basic', username: '{{token}}', valueRef: 'postman-basic-user' } }],
		['its inline API key name', { inline: { scheme: 'apiKey', name: '{{token}}', valueRef: 'postman-apikey-k' } }]
	] as const)('wires a variable a later request reads through %s, and notes nothing', (_, auth) => {
		const a = answer({
			requests: [get('Login', '/login'), get('Me', '/me', { auth: { provider: '', ...auth } as Request['auth'] })],
			outputs: [{ request: 'Login', extractions: [{ var: 'token', from: 'body', path: 'token' }] }]
		});
		const wiring = wireChain(a, 'x.json', 'requests.yaml', (b) => b);
		expect(wiring.wired).toEqual(['token']);
		expect(wiring.notes).toEqual([]);
		expect(wiring.chain?.nodes.map((n) => n.id)).toEqual(['login-0', 'me-1']);
	});

	it('reads variables everywhere a request carries text', () => {
		const r = get('R', '{{u}}', {
			headers: { h: '{{h}}' },
			query: { q: 'x{{ q }}' },
			body: { contentType: 'a', content: '{{b}}', parts: [{ name: 'p', kind: 'text', value: '{{p}}' }] },
			graphql: { query: '{{g}}', variables: '{"a":"{{v}}"}' },
			grpc: { message: '{{m.n-1}}' }
		});
		expect([...variablesRead(r)].sort()).toEqual(['b', 'g', 'h', 'm.n-1', 'p', 'q', 'u', 'v']);
		expect(nodeId('A'.repeat(50), 7)).toBe(`${'a'.repeat(40)}-7`);
	});

	it.each([
		[{ scriptedRequests: 0, assertions: 3, extractions: 0, hooks: 0 }, null],
		[{ scriptedRequests: 1, assertions: 1, extractions: 0, hooks: 0 }, 'Scripts on 1 request became 1 test.'],
		[{ scriptedRequests: 3, assertions: 2, extractions: 1, hooks: 4 }, 'Scripts on 3 requests became 2 tests, 1 extraction, 4 hooks left to port.'],
		[{ scriptedRequests: 2, assertions: 0, extractions: 0, hooks: 1 }, 'Scripts on 2 requests became 1 hook left to port.'],
		[{ scriptedRequests: 2, assertions: 0, extractions: 0, hooks: 0 }, 'Scripts on 2 requests could not be translated.']
	])('translation sentence %o', (counts, sentence) => expect(translationSentence(counts)).toBe(sentence));
});

describe('the import panel', () => {
	it('imports curl with the variables it read and offers the ones the environment lacks', async () => {
		new FakeNative().on('import_curl', ({ workspaceDir }) => ({
			requests: [get('GET {{HOST}}/a', '{{HOST}}/a', { headers: { A: 'Bearer {{TOKEN}}' } }), get('b', 'b')],
			skipped: [`b: file /etc/passwd is outside the project and was left out (${String(workspaceDir)})`],
			secrets: { 'curl-bearer': 't' },
			variables: ['HOST', 'TOKEN']
		}));
		const { p, saved, set, secrets, writes } = panel();
		expect(p.canImportCurl).toBe(false);
		p.curlText = 'curl $HOST/a\ncurl b';
		expect(p.canImportCurl).toBe(true);
		await p.importCurl();
		expect(saved.map((r) => r.url)).toEqual(['{{HOST}}/a', 'b']);
		expect(writes).toEqual([2]);
		expect(p.status).toBe('Imported 2 requests from curl into users.yaml.');
		expect(p.notes).toEqual(['b: file /etc/passwd is outside the project and was left out (/w)']);
		expect(secrets).toEqual(['curl-bearer=t']);
		expect(p.missing).toEqual(['TOKEN']);
		p.addMissingVariables();
		expect(set).toEqual(['TOKEN=']);
		expect(p.missing).toEqual([]);
	});

	it('refuses without a project folder and shows command errors unchanged', async () => {
		const native = new FakeNative().on('import_curl', () => {
			throw 'import failed: no curl command found';
		});
		const none = panel({ folder: null });
		none.p.curlText = 'curl x';
		await none.p.importCurl();
		expect(none.p.error).toBe(NO_FOLDER);
		expect(native.calls).toEqual([]);
		const { p } = panel();
		p.curlText = 'x';
		await p.importCurl();
		expect(p.error).toBe('import failed: no curl command found');
		expect(p.busy).toBe(false);
	});

	it('imports a HAR file named after its last component, and does nothing when the dialog is dismissed', async () => {
		const native = new FakeNative().on('import_har', ({ path }) => ({ requests: [get(`GET ${String(path)}`, '/x')], skipped: [] }));
		const { p, saved } = panel({ picked: 'picked/session.har' });
		await p.importHar();
		expect(saved).toHaveLength(1);
		expect(p.status).toBe('Imported 1 request from session.har into users.yaml.');
		const dismissed = panel({ picked: null });
		await dismissed.p.importHar();
		expect(native.calls).toHaveLength(1);
	});

	it('imports Postman with notes, a wired chain and the translation sentence', async () => {
		new FakeNative().on('import_postman', () =>
			answer({
				requests: [get('Login', '/login'), get('Me', '/me', { headers: { Authorization: 'Bearer {{token}}' } })],
				skipped: ['Login: all of the test script was not translatable and is commented out in the request\'s post hook.'],
				outputs: [{ request: 'Login', extractions: [{ var: 'token', from: 'body', path: 'token' }] }],
				translated: { scriptedRequests: 1, assertions: 0, extractions: 1, hooks: 0 }
			})
		);
		const { p, chains } = panel();
		await p.importPostman();
		expect(chains.map((c) => c.name)).toEqual(['c 3']);
		expect(chains[0]!.nodes.map((n) => n.request?.collection)).toEqual(['api/users.yaml', 'api/users.yaml']);
		expect(p.status).toBe('Imported 2 requests from c.json. Wired 1 variable into the chain "c 3". Scripts on 1 request became 1 extraction.');
		expect(p.notes).toEqual(["Login: all of the test script was not translatable and is commented out in the request's post hook."]);
	});

	it('asks for a folder before the file dialog, and a failed write saves nothing and says why', async () => {
		const none = panel({ folder: null });
		await none.p.importPostman();
		await none.p.importHar();
		expect(none.p.error).toBe(NO_FOLDER);
		expect(none.picks()).toBe(0);
		new FakeNative().on('import_har', () => ({ requests: [get('a', '/a'), get('b', '/b')], skipped: [] }));
		const failing = panel({ writeFails: true });
		await failing.p.importHar();
		expect(failing.saved).toEqual([]);
		expect(failing.p.status).toBeNull();
		expect(failing.p.error).toBe('cannot write /w/requests.yaml: disk full');
		expect(failing.p.busy).toBe(false);
	});

	it('passes the project to each import, keeps each kind of answer\'s secrets and saves the requests when a secret is refused', async () => {
		const native = new FakeNative()
			.on('import_curl', () => ({ requests: [get('a', '/a')], skipped: [], secrets: { 'curl-bearer': 't', 'curl-cookie': 'c' } }))
			.on('import_har', () => ({ requests: [get('h', '/h')], skipped: ['h: moved'], secrets: { 'har-cookie': 'sid=1' } }))
			.on('import_postman', () => answer({ requests: [get('p', '/p')], secrets: { 'postman-bearer': 'pt' } }));
		const { p, saved, secrets } = panel({ refusedSecret: 'curl-bearer' });
		p.curlText = 'curl /a';
		await p.importCurl();
		expect(saved.map((r) => r.name)).toEqual(['a']);
		expect(p.error).toBeNull();
		expect(p.notes).toEqual([
			"Couldn't keep the secret `curl-bearer`: the keychain is not available on this desktop. The requests that read them fail until they are added under Environments, Secrets."
		]);
		await p.importHar();
		expect(p.notes).toEqual(['h: moved']);
		await p.importPostman();
		expect(secrets).toEqual(['curl-cookie=c', 'har-cookie=sid=1', 'postman-bearer=pt']);
		expect(saved.map((r) => r.name)).toEqual(['a', 'h', 'p']);
		expect(native.calls.map((c) => c.args.projectId)).toEqual(['p1', 'p1', 'p1']);
	});

	it('asks each import to keep its credentials in the chosen store, and records the names it kept', async () => {
		const native = new FakeNative()
			.on('import_curl', () => ({
				requests: [get('a', '/a')],
				skipped: ['The keychain is not available on this desktop: the credentials were kept in the encrypted file.'],
				secrets: {},
				keptSecrets: ['curl-cookie'],
				secretStore: 'encrypted'
			}))
			.on('import_har', () => ({ requests: [get('h', '/h')], skipped: [], secrets: {}, keptSecrets: ['har-bearer'], secretStore: 'keychain' }))
			.on('import_postman', () => answer({ requests: [get('p', '/p')], secrets: {} }));
		const { p, secrets, kept } = panel();
		p.curlText = 'curl /a';
		await p.importCurl();
		expect(p.notes).toEqual(['The keychain is not available on this desktop: the credentials were kept in the encrypted file.']);
		await p.importHar();
		await p.importPostman();
		expect(kept).toEqual(['curl-cookie in encrypted', 'har-bearer in keychain']);
		expect(secrets).toEqual([]);
		expect(native.calls.map((c) => [c.args.projectId, c.args.keychain])).toEqual([['p1', true], ['p1', true], ['p1', true]]);
	});

	it('notes a chain that could not be saved', async () => {
		new FakeNative().on('import_postman', () =>
			answer({
				requests: [get('A', '/a'), get('B', '{{id}}')],
				outputs: [{ request: 'A', extractions: [{ var: 'id', from: 'status' }] }]
			})
		);
		const { p } = panel({ saveFails: true, picked: '/p/Shop.Postman_Collection.JSON' });
		await p.importPostman();
		expect(p.status).toBe('Imported 2 requests from Shop.Postman_Collection.JSON.');
		expect(p.notes).toEqual(['Could not save the imported chain: disk full']);
	});
});
