import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { mockPublish, mockSetBodies, mockStart, mockStatus, mockStop } from '$lib/ipc';
import { DEFAULT_MOCK_OPTIONS, MockStore, NO_DOCUMENT, NO_SENDS, seededReport, type MockOptions, type MockProvider, type MockStatus } from './mocks.svelte';
import { bodyQuestions, readCredentials } from '$lib/secrets/credentials';
import { bestSeed, endpointBases, redactedBody, storedWhole, underEndpoint, type SeedResponse, type SeedRun } from './seed';
import type { FieldDoc } from '$lib/providers/endpoints';

let native: FakeNative;
let running: Map<string, MockStatus>;
let saved: Record<string, MockOptions>;
let runs: SeedRun[];
let drifting: Set<string>;
const NOW = 1_700_000_000_000;
const DAY = 24 * 3600 * 1000;

const status = (providerId: string, providerName: string, options: MockOptions): MockStatus => ({
	providerId,
	providerName,
	baseUrl: 'http://127.0.0.1:4010',
	port: 4010,
	startedAt: NOW,
	endpoints: 2,
	options,
	stats: { served: 0, notFound: 0, rejected: 0, faulted: 0, specErrors: 0, violations: [] }
});

beforeEach(() => {
	vi.useFakeTimers();
	native = new FakeNative();
	running = new Map();
	saved = {};
	runs = [];
	drifting = new Set();
	native.on('mock_start', ({ providerId, providerName, options }) => {
		const s = status(String(providerId), String(providerName), options as MockOptions);
		running.set(s.providerId, s);
		return s;
	});
	native.on('mock_stop', ({ providerId }) => void running.delete(String(providerId)));
	native.on('mock_status', () => [...running.values()]);
	native.on('mock_publish', () => 2);
	native.on('mock_set_bodies', ({ providerId }) => running.has(String(providerId)));
});
afterEach(() => {
	vi.useRealTimers();
	native.uninstall();
});

const store = () =>
	new MockStore({
		start: (id, name, document, options) => mockStart<MockStatus>(id, name, document, options),
		publish: (id, document) => mockPublish(id, document),
		setBodies: (id, bodies) => mockSetBodies(id, bodies),
		status: () => mockStatus<MockStatus[]>(),
		stop: (id) => mockStop(id),
		saveOptions: async (id, options) => void (saved[id] = options),
		runs: async () => runs,
		drifting: async () => drifting,
		now: () => NOW,
		setInterval: (fn, ms) => setInterval(fn, ms),
		clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>)
	});

const pets: MockProvider = {
	id: 'p1',
	name: 'Pets',
	document: { openapi: '3.0.0', paths: {} },
	endpoints: [
		{ path: '/pets', request: { method: 'get', url: '{{baseUrl}}/pets' }, responses: [{ status: '200' }, { status: 'default' }] },
		{ path: '/pets/{id}', request: { method: 'GET', url: '{{baseUrl}}/pets/{{id}}' }, responses: [{ status: '201' }] },
		{ path: '/grpc', request: { method: 'POST', url: 'x', protocol: 'grpc' }, responses: [{ status: '200' }] },
		{ path: '/none', request: { method: 'GET', url: 'y' }, responses: [] }
	]
};

const run = (id: number, body: string, extra: Partial<SeedRun> = {}): SeedRun => ({
	id,
	ts: NOW - DAY,
	url: 'http://api.test/pets',
	status: 200,
	body_snippet: body,
	tests_json: null,
	...extra
});

describe('mock store', () => {
	it('starts nothing without a fetched document', async () => {
		const mocks = store();
		expect(await mocks.start({ ...pets, document: null })).toBe(false);
		expect(native.argsOf('mock_start')).toEqual([]);
		expect(mocks.errors.p1).toBe(NO_DOCUMENT);
	});

	it('starts with the saved options over the defaults, keeps the list sorted and polls', async () => {
		const mocks = store();
		await mocks.start({ ...pets, id: 'z', name: 'zoo', mock: { faultRate: 0.25, unknown: 1 } });
		await mocks.start({ ...pets, id: 'a', name: 'Ants' });
		expect(native.argsOf('mock_start')[0]).toMatchObject({ providerId: 'z', options: { ...DEFAULT_MOCK_OPTIONS, faultRate: 0.25 } });
		expect(native.argsOf('mock_start')[0]!.options).not.toHaveProperty('unknown');
		expect(mocks.list.map((m) => m.providerName)).toEqual(['Ants', 'zoo']);
		expect(mocks.polling).toBe(true);
		running.get('a')!.stats.served = 3;
		await vi.advanceTimersByTimeAsync(3000);
		expect(mocks.find('a')?.stats.served).toBe(3);
		expect(mocks.endpointsFor('a')).toBe(2);
		expect(mocks.endpointsFor('nope')).toBe(0);
	});

	it('shows a failed start under the provider', async () => {
		native.on('mock_start', () => {
			throw 'transport setup failed: mock server could not bind 127.0.0.1:80: Permission denied';
		});
		const mocks = store();
		expect(await mocks.start(pets)).toBe(false);
		expect(mocks.errors.p1).toContain('could not bind');
		expect(mocks.polling).toBe(false);
	});

	it('stops polling on an empty answer', async () => {
		const mocks = store();
		await mocks.start(pets);
		running.clear();
		await vi.advanceTimersByTimeAsync(3000);
		expect(mocks.list).toEqual([]);
		expect(mocks.polling).toBe(false);
		const polls = native.argsOf('mock_status').length;
		await vi.advanceTimersByTimeAsync(9000);
		expect(native.argsOf('mock_status').length).toBe(polls);
	});

	it('restarts a running mock on new options and only saves them otherwise', async () => {
		const mocks = store();
		const changed = { ...DEFAULT_MOCK_OPTIONS, faultRate: 0.5 };
		await mocks.setOptions(pets, changed);
		expect(saved.p1).toEqual(changed);
		expect(native.argsOf('mock_start')).toEqual([]);
		await mocks.start(pets);
		await mocks.setOptions(pets, { ...changed, port: 4011 });
		expect(native.argsOf('mock_start').map((a) => (a.options as MockOptions).port)).toEqual([0, 4011]);
		expect(mocks.find('p1')?.options.port).toBe(4011);
	});

	it('republishes only to running mocks and ignores failures', async () => {
		const mocks = store();
		await mocks.republish('p1', { v: 1 });
		expect(native.argsOf('mock_publish')).toEqual([]);
		await mocks.start(pets);
		native.on('mock_publish', () => {
			throw 'spec resolution failed: x';
		});
		await expect(mocks.republish('p1', { v: 2 })).resolves.toBeUndefined();
		expect(native.argsOf('mock_publish')).toEqual([{ providerId: 'p1', document: { v: 2 } }]);
	});

	it('clear forgets everything and stops every mock it knew', async () => {
		const mocks = store();
		await mocks.start(pets);
		await mocks.start({ ...pets, id: 'p2', name: 'Other' });
		mocks.errors.p3 = 'old';
		const cleared = mocks.clear();
		expect(mocks.list).toEqual([]);
		expect(mocks.polling).toBe(false);
		await cleared;
		expect(native.argsOf('mock_stop').map((a) => a.providerId).sort()).toEqual(['p1', 'p2']);
		expect(mocks.errors).toEqual({});
		expect(running.size).toBe(0);
	});

	it('stop drops the mock and the poll with the last one', async () => {
		const mocks = store();
		await mocks.start(pets);
		await mocks.stop('p1');
		expect(mocks.list).toEqual([]);
		expect(mocks.polling).toBe(false);
	});
});

describe('seeding', () => {
	it('sends one recorded body per usable endpoint under its key', async () => {
		runs = [run(1, '{"token":"ghp_abcdefghijklmnopqrstuvwxyz0123456789","id":1}')];
		const mocks = store();
		await mocks.start(pets);
		const sent = native.argsOf('mock_set_bodies').at(-1)!.bodies as Record<string, string>;
		expect(Object.keys(sent)).toEqual(['GET /pets|200', 'GET /pets/{id}|201']);
		expect(sent['GET /pets|200']).not.toContain('ghp_');
		expect(JSON.parse(sent['GET /pets|200']!)).toMatchObject({ id: 1 });
		// Both endpoints' runs are read by the native credential rule in one question.
		expect(native.argsOf('credential_spans')).toEqual([{ texts: ['ghp_abcdefghijklmnopqrstuvwxyz0123456789'], names: ['token', 'id'] }]);
	});

	it('sends an empty object and reports no sends without usable runs', async () => {
		runs = [run(1, ''), run(2, 'x', { status: 500 }), run(3, 'y'.repeat(2000)), run(4, 'AKIAIOSFODNN7EXAMPLE plain')];
		const mocks = store();
		await mocks.start(pets);
		expect(await mocks.seedBodies('p1', pets.endpoints)).toBe(0);
		expect(native.argsOf('mock_set_bodies').at(-1)).toEqual({ providerId: 'p1', bodies: {} });
		expect(seededReport(0)).toBe(NO_SENDS);
		expect(seededReport(1)).toBe('Seeded 1 response from real sends');
		expect(seededReport(2)).toBe('Seeded 2 responses from real sends');
	});

	it('ranks by age, passed tests and open drift, the newer run winning a tie', async () => {
		const endpoint = pets.endpoints[0]!;
		const none = await readCredentials([]);
		const old = run(1, '"old"', { ts: NOW - 30 * DAY });
		const fresh = run(2, '"fresh"', { ts: NOW - DAY });
		const tested = run(3, '"tested"', { ts: NOW - 3 * DAY, tests_json: JSON.stringify([{ passed: true }]) });
		expect(bestSeed(endpoint, [old, fresh], NOW, false, none)?.body).toBe('"fresh"');
		expect(bestSeed(endpoint, [fresh, tested], NOW, false, none)?.body).toBe('"tested"');
		const twin = run(4, '"twin"', { ts: NOW - DAY + 1 });
		expect(bestSeed(endpoint, [fresh, twin], NOW, true, none)?.body).toBe('"twin"');
		// A run answered 204 on an endpoint declaring 200 is served under its 2xx key.
		expect(bestSeed(endpoint, [run(5, '"a"', { status: 204 })], NOW, false, none)?.key).toBe('GET /pets|200');
		expect(bestSeed({ ...endpoint, responses: [{ status: 'default' }] }, [fresh], NOW, false, none)).toBeNull();
	});

	it('keeps only bodies known to be stored whole', () => {
		expect(storedWhole('')).toBe(false);
		expect(storedWhole('a'.repeat(1999))).toBe(true);
		expect(storedWhole('a'.repeat(2000))).toBe(false);
		expect(storedWhole('\u{1F600}'.repeat(1999))).toBe(true);
	});

	it.each([
		// a run of the same path on another host is another API's reply
		['https://api.github.com/users/octocat', '/users/{username}', ['https://api.github.com'], true],
		['http://127.0.0.1:8080/users/octocat', '/users/{username}', ['https://api.github.com'], false],
		['HTTPS://API.GitHub.com/users/octocat?x=1', '/users/{username}', ['https://api.github.com'], true],
		['{{baseUrl}}/users/{{name}}', '/users/{username}', ['{{baseUrl}}'], true],
		['{{other}}/users/7', '/users/{username}', ['{{baseUrl}}'], false],
		['http://h/api/pets/7', '/pets/{id}', ['http://h/api'], true],
		['http://h/api/pets/7', '/pets/{id}', ['http://h'], false],
		['http://h/pets/7/', '/pets/{id}', ['http://h'], true],
		['http://h/pets', '/pets/{id}', ['http://h'], false],
		['http://h/pets/7/toys', '/pets/{id}', ['http://h'], false],
		['http://h/a.b', '/a.b', ['http://h'], true],
		['http://h/axb', '/a.b', ['http://h'], false],
		['http://h/pets/7', '/pets/{id}', [], false]
	])('%s fits %s under %j: %j', (url, template, bases, fits) => {
		expect(underEndpoint(url, template, bases)).toBe(fits);
	});

	it('takes the bases from absolute servers and the base the generated request starts with', () => {
		const endpoint = { path: '/pets/{id}', request: { method: 'GET', url: '{{baseUrl}}/pets/{{id}}' } };
		const servers = [{ url: 'https://api.example.com/v1/' }, { url: '/relative' }, { url: 'https://api.example.com/v1' }, null];
		expect(endpointBases(endpoint, servers)).toEqual(['{{baseUrl}}', 'https://api.example.com/v1']);
	});
});

describe('option fields', () => {
	it.each([
		['4010', 4010],
		['', 0],
		['abc', 0],
		['70000', 70000],
		['  ', 0]
	])('port %j is sent as %j', async (text, port) => {
		const { portOf } = await import('./mocks.svelte');
		expect(portOf(text)).toBe(port);
	});

	it.each([
		['25', 0.25],
		['', 0],
		['x', 0],
		['100', 1]
	])('fault rate %j%% is sent as %j', async (text, rate) => {
		const { faultRateOf } = await import('./mocks.svelte');
		expect(faultRateOf(text)).toBe(rate);
	});
});

describe('a seeded body with a value scrubbed out', () => {
	it('serves the declared example there, else a made-up value of the field\'s format, never a placeholder', async () => {
		new FakeNative();
		const body = JSON.stringify({ id: 7, email: 'ada@corp.example', owner: { email: 'bob@corp.example' }, team: [{ email: 'cy@corp.example' }] });
		const field = (name: string, schemaType: string, children?: FieldDoc[]) => ({ name, schemaType, required: false, children });
		const cases: { response?: SeedResponse; want: unknown }[] = [
			// no declared response: made up from the key's name
			{ want: { id: 7, email: 'user@example.com', owner: { email: 'user@example.com' }, team: [{ email: 'user@example.com' }] } },
			// the declared example wins where it has the field
			{
				response: { status: '200', example: JSON.stringify({ email: 'example@shop.test', owner: { email: 'owner@shop.test' } }) },
				want: { id: 7, email: 'example@shop.test', owner: { email: 'owner@shop.test' }, team: [{ email: 'user@example.com' }] }
			},
			// a field's format, where its name says nothing
			{
				response: { status: '200', fields: [field('email', 'string (uuid)'), field('owner', 'object', [field('email', 'string (uri)')])] },
				want: { id: 7, email: '00000000-0000-0000-0000-000000000000', owner: { email: 'https://example.com/' }, team: [{ email: 'user@example.com' }] }
			}
		];
		const { texts, names } = bodyQuestions(body);
		const reading = await readCredentials(texts, names);
		for (const c of cases) {
			const served = redactedBody(body, reading, c.response)!;
			expect(JSON.parse(served)).toEqual(c.want);
			expect(served).not.toContain('{{');
		}
	});
});
