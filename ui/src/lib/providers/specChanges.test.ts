import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { KeyValueFile } from '$lib/ipc';
import type { LoggedChange, ReviewState, SpecChange } from '$lib/history/specs';
import { ApiProviderStore } from './providers.svelte';
import { pendingGroups, type SpecWatchPort } from './specChanges';

type Field = { path: string; typeName: string; required?: boolean };
type Operation = { id: string; inputs: Field[]; outputs: Field[] };

let native: FakeNative;
let served: { endpoints: unknown[]; outputs: Field[] };
let diffCalls: number;

const endpoint = (path: string) => ({
	request: { name: path, protocol: 'http', method: 'GET', url: `{{baseUrl}}${path}` },
	path,
	summary: '',
	parameters: [],
	responses: [{ status: '200', contentType: 'application/json' }]
});
const nameField: Field = { path: '200.name', typeName: 'string', required: true };
const tagField: Field = { path: '200.tag', typeName: 'string' };

// What the native diff says of output fields, enough to tell a breaking change from another.
function fakeDiff({ before, after }: Record<string, unknown>) {
	diffCalls++;
	const ops = (s: unknown) => (s as { operations: Operation[] }).operations;
	const changes = [];
	for (const op of ops(before)) {
		const now = ops(after).find((o) => o.id === op.id);
		for (const f of op.outputs) {
			if (!now?.outputs.some((g) => g.path === f.path)) {
				changes.push({ kind: 'removed', target: 'output', rule: 'outputRemoved', breaking: true, operation: op.id, field: f.path, detail: `output ${f.path} was removed` });
			}
		}
		for (const f of now?.outputs ?? []) {
			if (!op.outputs.some((g) => g.path === f.path)) {
				changes.push({ kind: 'added', target: 'output', rule: 'outputAdded', breaking: false, operation: op.id, field: f.path, detail: `output ${f.path} was added` });
			}
		}
	}
	return { kind: 'openapi', source: 'x', changes };
}

/** The per-project records kept in memory, so that a second store reads what the first wrote. */
function memoryPort() {
	const acks = new Map<string, unknown>();
	const schemas = new Map<string, unknown>();
	const reviews = new Map<string, ReviewState>();
	const log: (SpecChange & { providerId: string; detectedAt: number })[] = [];
	const port: SpecWatchPort = {
		loadAck: async (id) => structuredClone(acks.get(id)),
		saveAck: async (id, v) => void acks.set(id, structuredClone(v)),
		loadAckSchema: async (id) => structuredClone(schemas.get(id)),
		saveAckSchema: async (id, v) => void schemas.set(id, structuredClone(v)),
		loadReview: async (id) => structuredClone(reviews.get(id) ?? null),
		saveReview: async (id, v) => void reviews.set(id, structuredClone(v)),
		appendLog: async (id, detectedAt, changes) => void log.push(...changes.map((c) => ({ ...c, providerId: id, detectedAt }))),
		latestChanges: async (id) => log.filter((c) => c.providerId === id).reverse() as LoggedChange[],
		diffSchemas: async (before, after) => fakeDiff({ before, after })
	};
	return { port, acks, reviews, log };
}

let clock: number;
let notices: { title: string; body: string }[];
const store = (port: SpecWatchPort) =>
	new ApiProviderStore({
		file: new KeyValueFile('settings.json', { autoSave: true }),
		now: () => clock,
		watch: port,
		notify: (n) => void notices.push(n)
	});

async function added(s: ApiProviderStore) {
	const p = await s.add('http://127.0.0.1:1/s.yaml', 'Pets');
	await vi.advanceTimersByTimeAsync(0);
	return s.get(p.id)!;
}

async function poll(s: ApiProviderStore, id: string, change?: () => void) {
	change?.();
	clock += 1000;
	await s.refresh(id);
	return s.get(id)!;
}

beforeEach(() => {
	vi.useFakeTimers();
	clock = 1_000_000;
	notices = [];
	diffCalls = 0;
	served = { endpoints: [endpoint('/pets')], outputs: [nameField] };
	native = new FakeNative().withStores();
	native.on('providers_list', () => []);
	native.on('provider_write', () => {});
	native.on('resolve_spec', () => ({ spec: { endpoints: served.endpoints, tags: [], servers: [] }, document: { served: structuredClone(served) } }));
	native.on('schema_of_document', ({ document }) => {
		const d = document as { served: typeof served };
		return { kind: 'openapi', source: 'x', operations: d.served.endpoints.map((e) => ({ id: `GET ${(e as { path: string }).path}`, inputs: [], outputs: d.served.outputs })) };
	});
	native.on('diff_schemas', fakeDiff);
});
afterEach(() => {
	vi.useRealTimers();
	native.uninstall();
});

describe('spec-change tracking', () => {
	it('seeds the baseline, then reports changes against it and notifies a breaking one once', async () => {
		const { port, log } = memoryPort();
		const s = store(port);
		let p = await added(s);
		expect([p.changes, p.schemaDiff, notices, log]).toEqual([[], null, [], []]);
		expect(p.pollId).not.toBeNull();

		p = await poll(s, p.id, () => {
			served.endpoints = [endpoint('/pets'), endpoint('/owners')];
			served.outputs = [tagField];
		});
		expect(p.changes.map((c) => [c.kind, c.id])).toEqual([['added', 'GET {{baseUrl}}/owners']]);
		expect(p.schemaDiff!.changes.map((c) => [c.rule, c.breaking, c.field])).toEqual([
			['outputRemoved', true, '200.name'],
			['outputAdded', false, '200.tag']
		]);
		expect(notices).toEqual([{ title: 'Pets: breaking API change', body: 'output 200.name was removed' }]);
		expect(log.map((c) => [c.kind, c.endpointId, c.rule ?? null])).toEqual([
			['added', 'GET {{baseUrl}}/owners', null],
			['breaking', 'GET /pets', 'outputRemoved']
		]);
		expect(p.changeLog.map((c) => [c.kind, c.detectedAt])).toEqual([
			['breaking', clock],
			['added', clock]
		]);

		// The same spec again: still pending, logged and notified only the first time.
		p = await poll(s, p.id);
		expect(p.schemaDiff!.changes.filter((c) => c.breaking)).toHaveLength(1);
		expect(p.changes).toHaveLength(1);
		expect(notices).toHaveLength(1);
		expect(log).toHaveLength(2);
		s.clear();
	});

	it('acknowledging clears what is pending and keeps the log; an older poll leaves what came after it pending', async () => {
		const { port, acks, reviews, log } = memoryPort();
		const s = store(port);
		let p = await added(s);
		p = await poll(s, p.id, () => (served.outputs = []));
		const breakingPoll = p.pollId;
		const breakingAt = clock;
		p = await poll(s, p.id, () => (served.endpoints = [endpoint('/pets'), endpoint('/owners')]));

		await s.acknowledge(p.id, breakingPoll);
		p = s.get(p.id)!;
		expect(p.changes.map((c) => c.kind)).toEqual(['added']);
		expect(p.schemaDiff).toEqual({ changes: [] });
		expect(p.reviewedAt).toBe(breakingAt);

		await s.acknowledge(p.id, 'no such poll');
		p = s.get(p.id)!;
		expect([p.changes, p.schemaDiff, p.reviewedAt]).toEqual([[], null, clock]);
		expect(Object.keys(acks.get(p.id) as object)).toHaveLength(2);
		expect(reviews.get(p.id)!.lastReviewedAt).toBe(clock);
		expect(log).toHaveLength(2);

		p = await poll(s, p.id);
		expect([p.changes, p.schemaDiff, notices.length]).toEqual([[], { changes: [] }, 1]);
		s.clear();
	});

	it('a reopened project compares with the stored baseline and last poll', async () => {
		const { port } = memoryPort();
		const first = store(port);
		const id = (await added(first)).id;
		first.clear();

		served.outputs = [];
		native.on('providers_list', () => [{ stem: 'Pets', config: { id, name: 'Pets', url: 'http://127.0.0.1:1/s.yaml' } }]);
		const second = store(port);
		await second.loadForProject('p1', '/proj');
		await vi.advanceTimersByTimeAsync(0);
		const p = second.get(id)!;
		expect(p.schemaDiff!.changes.map((c) => c.rule)).toEqual(['outputRemoved']);
		expect(notices.map((n) => n.title)).toEqual(['Pets: breaking API change']);
		second.clear();
	});

	it('a failing diff or schema leaves the provider online without a verdict', async () => {
		const { port } = memoryPort();
		const s = store({ ...port, diffSchemas: async () => Promise.reject('diff failed') });
		let p = await added(s);
		p = await poll(s, p.id, () => (served.outputs = []));
		expect([p.status, p.error, p.schemaDiff, notices]).toEqual(['online', null, null, []]);
		native.on('schema_of_document', () => {
			throw 'not an OpenAPI document';
		});
		p = await poll(s, p.id);
		expect([p.status, p.schemaDiff]).toEqual(['online', null]);
		s.clear();
	});

	it('an unchanged schema is not sent to the native diff', async () => {
		const s = store(memoryPort().port);
		const p = await added(s);
		for (let i = 0; i < 3; i++) await poll(s, p.id);
		expect(diffCalls).toBe(0);
		expect(s.get(p.id)!.schemaDiff).toEqual({ changes: [] });
		s.clear();
	});
});

describe('the Spec Changes rows', () => {
	const change = (rule: string, breaking: boolean) => ({ operation: 'GET /pets', rule, breaking, target: 'output', field: '200.name', detail: rule });
	it('lists providers with breaking changes first, breaking rows first, and leaves out those with nothing pending', () => {
		const groups = pendingGroups([
			{ id: 'quiet', name: 'Quiet', changes: [], schemaDiff: { changes: [] } },
			{ id: 'mild', name: 'Mild', changes: [{ id: 'GET /a', kind: 'removed', endpoint: null, before: { method: 'GET', path: '/a', title: 'A' }, details: [] }], schemaDiff: null },
			{ id: 'hard', name: 'Hard', pollId: 'p9', changes: [], schemaDiff: { changes: [change('outputAdded', false), change('outputRemoved', true)] } }
		]);
		expect(groups.map((g) => [g.providerId, g.pollId, g.breaking])).toEqual([
			['hard', 'p9', 1],
			['mild', null, 0]
		]);
		expect(groups.flatMap((g) => g.rows.map((r) => [r.label, r.subject, r.text]))).toEqual([
			['Breaking', 'GET /pets · 200.name', 'outputRemoved'],
			['Change', 'GET /pets · 200.name', 'outputAdded'],
			['Removed', 'GET /a', 'A']
		]);
	});

	it('carries a cut projection\'s notice with the group, and none without a cut', () => {
		const cut = ['query.viewer: a snapshot of it was cut at depth 2, so fields added or removed deeper than that are not reported.'];
		const [withCut, plain] = pendingGroups([
			{ id: 'gh', name: 'GitHub', changes: [], schemaDiff: { changes: [change('outputAdded', false)], cut } },
			{ id: 'pets', name: 'Pets', changes: [], schemaDiff: { changes: [change('outputAdded', false)] } }
		]);
		expect(withCut!.cut).toEqual({
			notice: 'Cut projection: 1 operation was compared only down to where the schema was cut; fields added or removed below that are not shown.',
			lines: cut
		});
		expect(plain!.cut).toBeNull();
	});
});
