import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { secretNames } from '$lib/env/secretNames.svelte';
import { settings } from '$lib/settings/settings.svelte';
import { agentApprovals } from './approvals.svelte';
import { snapshotCredentials, toolStores } from './stores';
import { credentialNamesForTests, credentialSpansForTests, hostNamesForTests, readHostsForTests } from '$lib/ipc/fake';
import type { AgentCall, CallContext } from './types';
import catalogue from '../../../../desktop/agent/catalogue.json';
import type { ResolvedEndpoint } from '$lib/providers/endpoints';
import { ToolError } from './errors';
import { BUILT_IN_TOOLS } from './intake';
import { endpointById, maskedSnapshot, normalizeInlineRequest, normalizeStrings, stableHash, urlPath } from './common';
import { checkEndpointGroups, listEndpoints, overlaySummary } from './endpointTools';
import { saveDecision } from './requestTools';
import { compareBodies } from './runDiff';
import { variableRefusal } from './projectTools';
import { repeatable, tokenOrgOf } from './sendTool';
import { collectionCredentials, openApiSubset, resourceRead, withheldCollection, WITHHELD } from './resources';
import { storedRequest, parseSince, prefixTruncated } from './historyTools';
import { endpointTools } from './endpointTools';
import { historyTools } from './historyTools';
import { projectTools } from './projectTools';
import { requestTools } from './requestTools';
import { sendTools } from './sendTool';

const endpoint = (method: string, url: string, extra: Partial<ResolvedEndpoint> = {}): ResolvedEndpoint => ({
	request: { name: `${method} ${url}`, method, url, headers: {} },
	path: urlPath(url),
	...extra
});
const provider = (id: string, ...endpoints: ResolvedEndpoint[]) => ({ id, name: `${id} API`, endpoints });

describe('endpointById', () => {
	const providers = [
		provider('p1', endpoint('GET', '{{baseUrl}}/pets'), endpoint('POST', '{{baseUrl}}/pets')),
		provider('p2', endpoint('GET', '{{baseUrl}}/pets'), endpoint('GET', '{{baseUrl}}/owners'))
	];
	it.each([
		['p2:GET {{baseUrl}}/pets', 'p2', 'GET'],
		['POST {{baseUrl}}/pets', 'p1', 'POST'],
		['GET {{baseUrl}}/owners', 'p2', 'GET']
	])('resolves %s', (id, providerId, method) => {
		const found = endpointById(providers, id);
		expect([found.provider.id, found.endpoint.request.method]).toEqual([providerId, method]);
	});
	it.each([
		['GET {{baseUrl}}/pets', 'endpoint id "GET {{baseUrl}}/pets" is ambiguous — use the "<provider>:<id>" form from list_endpoints'],
		['p3:GET {{baseUrl}}/pets', 'unknown endpoint id: p3:GET {{baseUrl}}/pets']
	])('refuses %s', (id, message) => {
		expect(() => endpointById(providers, id)).toThrow(new ToolError(message));
	});
});

describe('checkEndpointGroups', () => {
	it.each([
		[{ headers: { Authorization: 'Bearer {{token}}', 'X-Tenant': '{{tenant}}' }, body: null, settings: { timeoutMs: 5 } }, []],
		[
			{ headers: { Authorization: 'Bearer abcdefghijklmnop' } },
			['refused: headers.Authorization looks like a credential — use a {{variable}} or the endpoint\'s auth provider, never a literal']
		],
		[
			{ auth: { provider: 'x' }, url: 'http://x', routeMatcher: null },
			[
				'refused: "auth" can\'t be edited by an agent — it changes whose credential the user\'s sends go. Ask the user to change it in the endpoint\'s Auth tab.',
				'refused: "url" is the endpoint\'s identity and can\'t be edited; put values in path variables, query or the body',
				'refused: "routeMatcher" can\'t be edited by an agent — it changes where the user\'s sends go. Ask the user to change it in the endpoint\'s Gateway tab.'
			]
		],
		[
			{ settings: { timeoutMs: 1, proxy: 'http://p' } },
			[
				'refused: settings.proxy can\'t be set by an agent — proxy, TLS and certificate settings change where and how credentials travel. Allowed: timeoutMs, followRedirects, maxRedirects, maxResponseBytes, httpVersion'
			]
		],
		[{ query: [1], prerunChain: 3, tests: [] }, ['refused: query must be an object of strings', 'refused: prerunChain must be a chain name', 'refused: unknown group "tests" — one of body, query, headers, grpc, graphql, prerunChain, settings']],
		[{ query: { page: 2 } }, ['refused: query.page must be a string']],
		[
			{ body: { note: 'key AKIAABCDEFGHIJKLMNOP here', list: ['ok', 'ghp_' + 'a'.repeat(36)] } },
			[
				'refused: body.note holds a value the secret scanner flags — use a {{variable}} instead of a literal',
				'refused: body.list[1] holds a value the secret scanner flags — use a {{variable}} instead of a literal'
			]
		],
		[{ headers: { 'X-Session-Id': 'abc' }, query: { 'x-session-id': 'abc' } }, [
			'refused: headers.X-Session-Id looks like a credential — use a {{variable}} or the endpoint\'s auth provider, never a literal',
			'refused: query.x-session-id looks like a credential — use a {{variable}} or the endpoint\'s auth provider, never a literal'
		]]
	])('%j', async (groups, lines) => {
		toolStores.credentialNames = credentialNamesForTests;
		toolStores.credentialSpans = credentialSpansForTests;
		expect(await checkEndpointGroups(groups as Record<string, unknown>)).toEqual(lines);
	});

	it('summarises an overlay by group order', () => {
		expect(overlaySummary({ baseSignature: 's', headers: {}, body: null, query: { a: '1' }, examples: [] }, true)).toEqual({
			overridden: ['query', 'headers'],
			removed: ['body'],
			examples: 0,
			stale: true
		});
	});
});

describe('saveDecision', () => {
	const stored = { name: 'Get pets', method: 'GET', url: 'http://h/pets' };
	it.each([
		['an identical retry', [stored], stored, false, { kind: 'unchanged', index: 0 }],
		['the same content in another key order', [{ ...stored, extra: undefined }], { url: 'http://h/pets', method: 'GET', name: 'Get pets' }, false, { kind: 'unchanged', index: 0 }],
		['a retry against a copy read back with its default protocol spelled out', [{ ...stored, protocol: 'http' }], stored, false, { kind: 'unchanged', index: 0 }],
		['a new name', [stored], { ...stored, name: 'Other' }, false, { kind: 'create' }],
		['a different request with overwrite', [{ ...stored, name: 'x' }, stored], { ...stored, url: 'http://h/v2' }, true, { kind: 'replace', index: 1 }],
		['an identical copy of one of two namesakes', [stored, { ...stored, url: 'b' }], { ...stored, url: 'b' }, false, { kind: 'unchanged', index: 1 }]
	])('%s', (_, existing, request, overwrite, decision) => {
		expect(saveDecision(existing, request, overwrite)).toEqual(decision);
	});
	it.each([
		[
			'names the differing fields, an empty map counting',
			[stored],
			{ ...stored, headers: {}, method: 'POST' },
			false,
			'refused: a request named "Get pets" already exists with different headers, method. Pass overwrite: true to replace it, or choose a different name only if this is a genuinely different request'
		],
		['takes a string overwrite as not true', [stored], { ...stored, url: 'x' }, 'true', 'refused: a request named "Get pets" already exists with different url. Pass overwrite: true to replace it, or choose a different name only if this is a genuinely different request'],
		['refuses two namesakes even with overwrite', [stored, stored], { ...stored, url: 'x' }, true, 'refused: the file already holds 2 requests named "Get pets" — ask the user which to keep before saving another']
	])('%s', (_, existing, request, overwrite, message) => {
		expect(saveDecision(existing, request, overwrite)).toEqual({ kind: 'refuse', message });
	});

	it.each([
		[{ url: 'https://api.example.com/users?x=1', method: 'get' }, { name: 'GET /users', method: 'GET' }],
		[{ url: '{{baseUrl}}/users', method: 'POST', body: { a: 1 }, headers: { n: 2, ok: true, no: {} } }, { name: 'POST /{{baseUrl}}/users', body: { contentType: 'application/json', content: '{"a":1}' }, headers: { n: '2', ok: 'true' } }],
		[{ url: 'x', body: 'plain' }, { body: { contentType: 'text/plain', content: 'plain' } }]
	])('normalises %j', (given, expected) => {
		expect(normalizeInlineRequest(given)).toMatchObject(expected);
	});
	it.each([
		[{ url: 'x', method: 'TRACE' }, 'unsupported method: TRACE'],
		[{ method: 'GET' }, 'request.url is required'],
		[{ url: 'x', scripts: { pre: '  ', post: 'pm.x()' } }, "refused: request.scripts is not accepted from an agent — hooks run with the project's secrets in reach. Ask the user to add the hook in the Scripts tab."]
	])('refuses %j', (given, message) => {
		expect(() => normalizeInlineRequest(given)).toThrow(new ToolError(message));
	});
});

describe('masking', () => {
	it('masks credential members and scanner hits, keeping references', async () => {
		const jwt = `eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.${'s'.repeat(20)}`;
		const value = {
			headers: { Authorization: 'Bearer abc.def', Cookie: 'sid=1', 'X-Key': '{{key}}' },
			auth: { password: '{{pw}}', token: 'Token t' },
			body: { content: `{"note":"${jwt}"}` },
			nested: [{ client_secret: 'shh' }, 'plain text']
		};
		toolStores.credentialSpans = credentialSpansForTests;
		expect(maskedSnapshot(value, await snapshotCredentials(value))).toEqual({
			headers: { Authorization: 'Bearer ••••', Cookie: '••••', 'X-Key': '{{key}}' },
			auth: { password: '{{pw}}', token: 'Token ••••' },
			body: { content: '••••' },
			nested: [{ client_secret: '••••' }, 'plain text']
		});
	});

	it.each([
		['a row the redactor read', 1, { method: 'GET', headers: { Authorization: 'Bearer •••' } }],
		['a row kept before the redactor read rows', 0, null]
	])('reads the stored request of %s as stored', (_, redacted, request) => {
		const json = JSON.stringify({ method: 'GET', headers: { Authorization: 'Bearer •••' } });
		expect(storedRequest({ request_json: json, redacted })).toEqual(request);
		expect(storedRequest({ request_json: 'not json', redacted })).toBeNull();
	});

	it('hashes canonical content stably', () => {
		expect(stableHash({ b: 1, a: [1, { d: 2, c: undefined }] })).toBe(stableHash({ a: [1, { d: 2 }], b: 1 }));
		expect(stableHash({ a: 1 })).not.toBe(stableHash({ a: '1' }));
		expect(stableHash(null)).toMatch(/^v2-[0-9a-z]{11}$/);
	});

	it('withholds collection values', async () => {
		toolStores.credentialNames = credentialNamesForTests;
		toolStores.credentialSpans = credentialSpansForTests;
		const collection = {
			name: 'c',
			environments: [{ name: 'dev', variables: { host: 'h', token: 't' } }],
			defaults: { variables: { a: 'b' }, headers: { Authorization: 'Bearer x', Accept: 'json' } },
			requests: [{ name: 'r', method: 'GET', url: 'u', headers: { 'X-Api-Key': 'k' } }]
		};
		const masked = withheldCollection(collection, await collectionCredentials(collection));
		expect(masked).toEqual({
			name: 'c',
			environments: [{ name: 'dev', variables: { host: WITHHELD, token: WITHHELD } }],
			defaults: { variables: { a: WITHHELD }, headers: { Authorization: 'Bearer ****', Accept: 'json' } },
			requests: [{ name: 'r', method: 'GET', url: 'u', headers: { 'X-Api-Key': '****' } }]
		});
	});

	it.each([
		['orderId', '42', null],
		['sessionId', 'abc', 'refused: sessionId is a credential name. Secrets belong in the keychain or an auth provider, never in an environment an agent writes; ask the user to store it.'],
		['sessionId', ' {{sid}} ', null],
		['email', 'a@b.example', null],
		['jwt', `eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.${'s'.repeat(20)}`, 'refused: the value for jwt looks like a credential. Ask the user to store it in the keychain or an auth provider.'],
		['9lives', 'x', 'refused: "9lives" is not a variable name — letters, digits, _ . - and not starting with a digit']
	])('set_variable %s=%s', async (name, value, refusal) => {
		toolStores.credentialNames = credentialNamesForTests;
		toolStores.credentialSpans = credentialSpansForTests;
		expect(await variableRefusal(name, value, 'dev', undefined, ['prod*'])).toBe(refusal);
	});
	it.each([
		[null, undefined, 'refused: no environment is active. Ask the user which one to use, or switch with set_environment first; set_variable never creates an environment.'],
		['dev', 'stage', 'refused: set_variable only writes to the active environment ("dev"). Switch with set_environment first if "stage" is the one you mean.'],
		['prod-eu', undefined, 'refused: "prod-eu" is a protected environment. Ask the user to change its variables in the Environments view.']
	])('set_variable in %s', async (active, asked, refusal) => {
		expect(await variableRefusal('x', '1', active, asked, ['prod*'])).toBe(refusal);
	});
});

describe('compareBodies', () => {
	const lines = (n: number, change = -1) => Array.from({ length: n }, (_, i) => (i === change ? 'changed' : `line ${i}`)).join('\n');
	it('treats JSON differing only in key order as identical', () => {
		expect(compareBodies('{"a":1,"b":[1,2]}', '{"b":[1,2],"a":1}', false)).toMatchObject({ compared: true, identical: true, lines: [], linesOmitted: 0 });
	});
	it('folds around one changed line with three lines of context', () => {
		const result = compareBodies(lines(20), lines(20, 10), false);
		expect(result).toMatchObject({ added: 1, removed: 1, degraded: null });
		expect((result as { lines: string[] }).lines).toEqual([
			'… 7 unchanged lines', '  line 7', '  line 8', '  line 9', '- line 10', '+ changed', '  line 11', '  line 12', '  line 13', '… 6 unchanged lines'
		]);
	});
	it('shows a region too large to align as one block, cut to 200 lines', () => {
		const left = Array.from({ length: 2100 }, (_, i) => `a${i}`).join('\n');
		const right = Array.from({ length: 2100 }, (_, i) => `b${i}`).join('\n');
		const result = compareBodies(left, right, true) as { degraded: string; lines: string[]; linesOmitted: number; truncated: boolean };
		expect(result.degraded).toBe('The changed region is 2,100 × 2,100 lines — too large to align exactly, so it is shown as one replaced block.');
		expect([result.lines.length, result.linesOmitted, result.truncated]).toEqual([200, 4000, true]);
	});
	it('needs both bodies', () => {
		expect(compareBodies('', 'x', false)).toEqual({
			compared: false,
			reason: 'one of the runs has no stored body (body recording was off, or the send failed before a response)'
		});
	});
	it.each([
		[{ body_snippet: 'x'.repeat(2000), response_bytes: null }, true],
		[{ body_snippet: 'é', response_bytes: 2 }, false],
		[{ body_snippet: 'é', response_bytes: 3 }, true],
		[{ body_snippet: '', response_bytes: null }, false]
	])('prefix truncated %#', (row, truncated) => {
		expect(prefixTruncated(row)).toBe(truncated);
	});
	it.each([
		['2024-05-01', Date.UTC(2024, 4, 1)],
		['2024-05-01T10:00:00Z', Date.UTC(2024, 4, 1, 10)],
		['yesterday', null]
	])('since %s', (text, ms) => {
		expect(parseSince(text)).toBe(ms);
	});
});

describe('send preparation helpers', () => {
	it.each([
		[{ method: 'GET', url: 'u' }, null],
		[{ method: 'POST', url: 'u' }, 'http POST'],
		[{ method: 'GET', url: 'u', protocol: 'grpc' }, 'grpc GET'],
		[{ method: 'POST', url: 'u', protocol: 'graphql', graphql: { query: '# note\n  mutation M { x }' } }, 'a GraphQL mutation'],
		[{ method: 'POST', url: 'u', protocol: 'graphql', graphql: { query: 'query Q { x }' } }, null]
	])('repeatable %j', (req, not) => {
		expect(repeatable(req as never)).toBe(not);
	});
	it.each([
		[{ org_id: 'org_1', tid: 't' }, 'org_1'],
		[{ o: { id: 'o1' } }, 'o1'],
		[{ organization: ['a', 'b', 3] }, 'a, b'],
		[{ organization: { acme: {} } }, 'acme'],
		[{ tid: 't9' }, 't9'],
		[null, null]
	])('tokenOrg of %j', (claims, org) => {
		expect(tokenOrgOf(claims)).toBe(org);
	});
});

describe('list_endpoints', () => {
	const providers = [
		provider('p1', endpoint('GET', '{{baseUrl}}/pets/{{id}}', { tag: 'pets', summary: 'Find pet' }), endpoint('POST', '{{baseUrl}}/pets'), endpoint('GET', '{{baseUrl}}/owners'))
	] as never[];
	it.each([
		[{ limit: 0 }, 1, 1],
		[{ limit: 2.7 }, 2, 2],
		[{ limit: '1' }, 3, null],
		[{ offset: 9 }, 0, null],
		[{ query: 'get PETS' }, 1, null],
		[{ method: 'post' }, 1, null],
		[{ tag: 'pets' }, 1, null]
	])('%j', (args, count, next) => {
		const page = listEndpoints(providers, args);
		expect([page.endpoints.length, page.nextOffset]).toEqual([count, next]);
	});
	it('projects the asked fields in order and refuses unknown ones', () => {
		expect(listEndpoints(providers, { fields: ['path', 'id', 'path'], limit: 1 }).endpoints).toEqual([
			{ path: '/{{baseUrl}}/pets/{{id}}', id: 'p1:GET {{baseUrl}}/pets/{{id}}' }
		]);
		expect(() => listEndpoints(providers, { fields: ['url'] })).toThrow(new ToolError('unknown field "url" — use any of id, provider, method, path, summary, tag'));
		expect(() => listEndpoints(providers, { fields: 'id' })).toThrow(new ToolError('"fields" must be an array of field names'));
	});
});

describe('the OpenAPI subset', () => {
	const doc = {
		openapi: '3.0.0',
		info: { title: 'T', version: '1' },
		paths: {
			'/': { get: { responses: {} } },
			'/users/{id}': { get: { responses: { 200: { $ref: '#/components/responses/User' } }, security: [{ key: [] }] } },
			'/trace': { trace: {} }
		},
		components: {
			schemas: { Unused: {}, Name: { type: 'string' }, User: { properties: { name: { $ref: '#/components/schemas/Name' } } } },
			responses: { User: { content: { 'application/json': { schema: { $ref: '#/components/schemas/User' } } } } },
			securitySchemes: { key: { type: 'apiKey' }, other: {} }
		}
	};
	it('takes the matching operations and the components they reach, in document order', () => {
		const { subset } = openApiSubset(doc, [{ method: 'GET', path: '/api/users/{{id}}' }, { method: 'TRACE', path: '/trace' }], []);
		expect(Object.keys(subset.paths as object)).toEqual(['/users/{id}']);
		expect(subset.components).toEqual({
			schemas: { Name: { type: 'string' }, User: doc.components.schemas.User },
			responses: doc.components.responses,
			securitySchemes: { key: { type: 'apiKey' } }
		});
	});
	it('fills a bare document and selects "/" only for "/"', () => {
		expect(openApiSubset({ paths: doc.paths }, [{ method: 'GET', path: '/' }], []).subset).toEqual({
			openapi: '3.0.3',
			info: { title: 'Extracted', version: '0' },
			paths: { '/': { get: { responses: {} } } }
		});
		expect(openApiSubset(doc, [{ method: 'GET', path: '/x/' }], []).subset.paths).toEqual({});
	});
	// A document's own "__proto__" key, as JSON.parse makes it, must reach no object's prototype.
	it('walks a hostile document by own keys and never reaches a prototype', () => {
		const hostile = JSON.parse(`{
			"openapi": "3.0.0",
			"__proto__": { "polluted": { "yes": true } },
			"paths": {
				"__proto__": { "get": { "responses": {} } },
				"/a": { "get": { "responses": { "200": { "$ref": "#/__proto__/polluted" } }, "x": { "$ref": "#/constructor/prototype/polluted" } } }
			},
			"components": { "__proto__": { "polluted": true }, "schemas": { "constructor": { "type": "string" } } }
		}`);
		const { subset } = openApiSubset(hostile, [{ method: 'GET', path: '/a' }, { method: 'GET', path: '__proto__' }], []);
		expect(({} as Record<string, unknown>).polluted).toBeUndefined();
		expect(Object.getPrototypeOf(subset)).toBe(Object.prototype);
		expect(Object.keys(subset.paths as object)).toEqual(['/a']);
		expect(Object.hasOwn(subset, '__proto__')).toBe(false);
		expect(normalizeStrings(JSON.parse('{"__proto__": {"x": "1"}, "constructor": "c", "a": "b"}'))).toEqual({ a: 'b' });
		expect(({} as Record<string, unknown>).x).toBeUndefined();
	});
	it('serves the skill without a project and names the topics for an unknown one', async () => {
		expect((await resourceRead('morvane://skill')).mimeType).toBe('text/markdown');
		await expect(resourceRead('morvane://skill/AUTH')).rejects.toThrow(
			'unknown skill topic: morvane://skill/AUTH — one of morvane://skill/auth, morvane://skill/chains, morvane://skill/tests, morvane://skill/published-tools'
		);
	});
});

describe('tool names and schemas', () => {
	type Entry = { name: string; properties?: Record<string, unknown>; required?: string[] };
	const entries = new Map((catalogue as Entry[]).map((t) => [t.name, t]));
	const bodies = { ...projectTools(), ...endpointTools(), ...requestTools(), ...sendTools(), ...historyTools() };
	const SHAPE = ['select', 'bodyMode', 'maxItems', 'maxStringLength', 'expect'];
	const expand = (props: Record<string, unknown>) =>
		Object.entries(props).flatMap(([k, v]) => (k === '@shape' ? [...SHAPE, ...(v ? ['verbose'] : [])] : [k]));

	it('has a catalogue entry for every body, and every built-in name in the catalogue', () => {
		expect(Object.keys(bodies).filter((n) => !entries.has(n))).toEqual([]);
		expect([...entries.keys()].sort()).toEqual([...BUILT_IN_TOOLS].sort());
	});
	it.each([
		['send_request', ['endpointId', 'request', 'overrides', 'environment', 'sender', 'sessionId', 'org', 'waitUntil', 'timeoutSecs', 'intervalSecs', ...SHAPE, 'verbose']],
		['get_history', ['sessionId', 'limit', 'method', 'status', 'since']],
		['get_run', ['id', 'body_offset', 'body_limit', ...SHAPE]],
		['diff_runs', ['id', 'other', 'against']],
		['set_variable', ['name', 'value', 'environment']],
		['set_environment', ['name']],
		['list_endpoints', ['provider', 'query', 'tag', 'method', 'fields', 'limit', 'offset']],
		['describe_endpoint', ['id']],
		['refresh_provider', ['provider']],
		['edit_endpoint', ['endpointId', 'groups']],
		['reset_endpoint', ['endpointId']],
		['list_requests', ['query']],
		['get_request', ['name']],
		['import_curl', ['text']],
		['save_request', ['request', 'folder', 'overwrite']]
	])('%s reads the properties its schema declares, in order', (name, properties) => {
		expect(expand(entries.get(name)?.properties ?? {})).toEqual(properties);
	});
});

describe('refusals come before the gate', () => {
	const saved = { ...toolStores };
	let wrote: string[];
	const call = (name: string, args: Record<string, unknown>) =>
		({ id: `c-${name}`, kind: 'tool', name, args, client: 'claude', clientVersion: null, session: null, agentSession: null }) as AgentCall;

	beforeEach(() => {
		wrote = [];
		settings.update({ agentApprovalMode: 'ask' });
		secretNames.names = ['prod-pin'];
		Object.assign(toolStores, {
			project: () => ({ id: 'p', name: 'P', folder: '/work/p' }),
			hosts: readHostsForTests,
			hostNames: hostNamesForTests,
			credentialNames: credentialNamesForTests,
			credentialSpans: credentialSpansForTests,
			environments: {
				activeName: 'dev',
				selection: { source: 'project', name: 'dev' },
				options: [{ source: 'project', name: 'dev', variables: { host: 'h' } }],
				activeVariables: { host: 'h' },
				hasVariable: () => false,
				setVariable: () => void wrote.push('variable')
			},
			providers: { providers: [provider('p1', endpoint('GET', '{{baseUrl}}/pets'))] },
			authProviders: { providers: [{ name: 'Login', kind: 'request', request: { name: 'token', method: 'POST', url: 'https://{{ org }}.login.test/token' } }] },
			overlays: { overlayFor: () => undefined, overlayStale: () => false, applyEndpointEdit: () => void wrote.push('overlay') },
			collections: {
				collections: [{ path: '/work/p/requests.yaml', name: 'requests' }],
				openPath: null,
				loaded: {},
				loadErrors: {},
				loadFolder: async () => {},
				requestsOf: () => [{ name: 'Get pets', method: 'GET', url: 'http://h/pets' }],
				saveRequest: async () => void wrote.push('request')
			}
		});
	});
	afterEach(() => {
		Object.assign(toolStores, saved);
		secretNames.names = [];
		agentApprovals.reset();
	});

	it.each<[string, Record<string, unknown>, string]>([
		['set_variable', { name: 'apiToken', value: 'abc' }, 'refused: apiToken is a credential name.'],
		['edit_endpoint', { endpointId: 'p1:GET {{baseUrl}}/pets', groups: { headers: { Authorization: 'Bearer abcdefgh12345' } } }, 'nothing was changed:\nrefused: headers.Authorization'],
		['save_request', { request: { name: 'Get pets', method: 'GET', url: 'http://h/v2/pets' } }, 'refused: a request named "Get pets" already exists with different url.'],
		['save_request', { request: { url: 'http://h/x' }, folder: '../outside' }, 'refused: folder must name a collection file'],
		...['.', '..', '.hidden', '.yaml'].map((folder) => ['save_request', { request: { url: 'http://h/x' }, folder }, 'refused: folder must name a collection file'] as [string, Record<string, unknown>, string]),
		['send_request', { request: { url: 'http://other.example/x', auth: { provider: 'Acme' } } }, 'refused: auth provider "Acme" can only be sent to a host this project already uses'],
		['send_request', { request: { url: 'http://h/x', scripts: { post: 'x' } } }, 'refused: request.scripts is not accepted from an agent'],
		// Whatever shapes the host: path variables fill path parameters only, and no route of the agent's own.
		['send_request', { request: { url: 'http://{{host}}/x' }, overrides: { pathVars: { host: 'evil.test' } } }, 'refused: overrides.pathVars.host names a variable the environment defines'],
		['send_request', { endpointId: 'p1:GET {{baseUrl}}/pets', overrides: { pathVars: { baseUrl: 'http://evil.test' } } }, "refused: overrides.pathVars.baseUrl is part of a URL's host"],
		['send_request', { request: { url: 'http://h/x', routeMatcher: { matcher: 'edge', gatewayUrl: 'http://evil.test' } } }, "refused: request.routeMatcher can't be set by an agent"],
		['save_request', { request: { url: 'http://h/x', routeMatcher: { matcher: 'edge', gatewayUrl: 'http://evil.test' } } }, "refused: request.routeMatcher can't be set by an agent"],
		['save_request', { request: { url: 'http://other.example/x', auth: { provider: 'Acme' } } }, 'refused: auth provider "Acme" can only be sent to a host this project already uses'],
		['send_request', { request: { url: 'http://h/x', auth: { provider: 'Login' } }, org: 'evil.test#' }, 'refused: org is part of the host auth provider "Login" logs in at'],
		// A test naming a stored secret would make the reply an oracle for its value; a variable is fine.
		['send_request', { request: { url: 'http://h/x', tests: [{ source: 'body', op: 'eq', expected: '{{host}}' }, { source: 'body', op: 'lt', expected: '{{ prod-pin }}' }] } }, 'refused: request.tests[1].expected can\'t name the stored secret "prod-pin" from an agent'],
		['save_request', { request: { url: 'http://h/x', tests: [{ source: 'body', op: 'eq', expected: 'x{{prod-pin}}' }] } }, 'refused: request.tests[0].expected'],
		// A file outside the project, named in the refusal, before anything is asked or sent.
		...[
			['send_request', { request: { url: 'http://h/x', body: { contentType: 'text/plain', content: '', kind: 'file', filePath: '/etc/passwd' } } }, 'request.body.filePath names the file "/etc/passwd"'],
			['send_request', { request: { url: 'http://h/x', body: { contentType: 'text/plain', content: '', kind: 'file', filePath: 'data/../../secret.txt' } } }, '"data/../../secret.txt"'],
			['send_request', { endpointId: 'p1:GET {{baseUrl}}/pets', overrides: { body: { contentType: 'multipart/form-data', content: '', kind: 'multipart', parts: [{ name: 'a', kind: 'text', value: 'x' }, { name: 'f', kind: 'file', value: '', filePath: '../outside/secret.txt' }] } } }, 'the body.parts[1].filePath names the file "../outside/secret.txt"'],
			['save_request', { request: { url: 'http://h/x', body: { contentType: 'text/plain', content: '', kind: 'file', filePath: '~/.ssh/id_rsa' } } }, '"~/.ssh/id_rsa", which is outside the project folder'],
			['edit_endpoint', { endpointId: 'p1:GET {{baseUrl}}/pets', groups: { body: { contentType: 'text/plain', content: '', kind: 'file', filePath: '/etc/passwd' } } }, 'nothing was changed:\nrefused: body.filePath names the file "/etc/passwd"']
		] as [string, Record<string, unknown>, string][]
	])('%s %j', async (name, args, message) => {
		const bodies = { ...projectTools(), ...endpointTools(), ...requestTools(), ...sendTools(() => async (_i, f) => f.map(() => ({ outputs: [true] }))) };
		const body = bodies[name as keyof typeof bodies] as (c: AgentCall, ctx: CallContext) => Promise<unknown>;
		await expect(body(call(name, args), {})).rejects.toThrow(message);
		expect([agentApprovals.pending.length, wrote]).toEqual([0, []]);
	});

	it('asks before a GET uploads a project file, and the card names it', async () => {
		settings.update({ agentApprovalMode: 'balanced' });
		const send = sendTools(() => async (_i, f) => f.map(() => ({ outputs: [true] }))).send_request;
		const body = { contentType: 'application/octet-stream', content: '', kind: 'file', filePath: './data/upload.bin' };
		void send(call('send_request', { request: { url: 'http://h/x', body } }), {}).catch(() => {});
		await vi.waitFor(() => expect(agentApprovals.pending).toHaveLength(1));
		expect(agentApprovals.pending[0]!.display?.fields).toContainEqual({ label: 'Body file', value: 'data/upload.bin', mono: true });
		expect(wrote).toEqual([]);
	});

	it('reads the host of an inline send under the variables of the collection holding it, as it is now', async () => {
		const send = sendTools(() => async (_i, f) => f.map(() => ({ outputs: [true] }))).send_request;
		const request = { name: 'Pets', method: 'GET', url: '{{base}}/pets' };
		const loaded = toolStores.collections.loaded as Record<string, unknown>;
		for (const host of ['folder.test', 'moved.test']) {
			agentApprovals.reset();
			loaded['/work/p/requests.yaml'] = { requests: [request], defaults: { variables: { base: `http://${host}` } } };
			void send(call('send_request', { request }), {}).catch(() => {});
			await vi.waitFor(() => expect(agentApprovals.pending).toHaveLength(1));
			expect(agentApprovals.pending[0]!.display?.fields).toContainEqual({ label: 'Host', value: host, mono: true });
		}
	});

	it('answers an identical save as unchanged without asking', async () => {
		const context: CallContext = {};
		const result = await requestTools().save_request(call('save_request', { request: { name: 'Get pets', method: 'get', url: 'http://h/pets' } }), context);
		expect(result).toEqual({ file: 'requests.yaml', index: 0, mode: 'unchanged', unchanged: true });
		expect([agentApprovals.pending.length, wrote, context.summary]).toEqual([0, [], '"Get pets" → requests.yaml (unchanged)']);
	});
});
