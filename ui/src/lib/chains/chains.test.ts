import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { ChainRunFailure, toChainRunFailure } from '$lib/ipc/commands';
import type { Request } from '$lib/tabs/request';
import { ChainStore, chainSlug, NO_NAME } from './chains.svelte';
import { captureExtraction, captureTargets, captureVarName } from './capture.svelte';
import { idempotencyFindings, lintChain, pathDocumented, policyText, type DocumentedField } from './lint';
import { addStep, arrange, edgesFromGroups, nodeName, stepGroups } from './layout';
import { newNode, readVars, type Chain, type ChainEdge, type ChainNode } from './model';
import { parseDottedPath, PathError, type PathSegment } from './path';
import { ChainRunState, eventLine, relativeTime, resultVerdict, shownRequest, stoppedTheRun, type FailureInfo, type NodeResult, type RunEvent, type RunStatus } from './runState.svelte';

const here = (name: string) => fileURLToPath(new URL(name, import.meta.url));

const node = (id: string, type: string, extra: Partial<ChainNode> = {}): ChainNode => ({ id, type, position: { x: 0, y: 0 }, ...extra });
const edge = (id: string, source: string, target: string, sourceHandle?: string): ChainEdge =>
	sourceHandle ? { id, source, target, sourceHandle } : { id, source, target };
const chainOf = (nodes: ChainNode[], edges: ChainEdge[] = [], extra: Partial<Chain> = {}): Chain => ({
	formatVersion: 3,
	name: 'c',
	nodes,
	edges,
	...extra
});

describe('chain store', () => {
	let native: FakeNative;
	let disk: Map<string, Chain>;
	let order: string[];
	let changed: number;

	beforeEach(() => {
		native = new FakeNative();
		disk = new Map();
		order = [];
		changed = 0;
		native.on('chains_list', () => [...disk.values()].sort((a, b) => a.name.localeCompare(b.name)));
		native.on('chain_write', ({ chain }) => {
			const c = chain as Chain;
			order.push(`write ${chainSlug(c.name)}`);
			disk.set(chainSlug(c.name), c);
			return null;
		});
		native.on('chain_delete', ({ name }) => {
			order.push(`delete ${chainSlug(name as string)}`);
			disk.delete(chainSlug(name as string));
			return null;
		});
	});
	afterEach(() => native.uninstall());

	const store = async () => {
		const s = new ChainStore(() => (changed += 1));
		await s.loadForProject('/ws');
		return s;
	};

	it('names new chains freshly and selects each', async () => {
		const s = await store();
		const names = [];
		for (let i = 0; i < 3; i++) names.push((await s.create()).name);
		expect(names).toEqual(['New chain', 'New chain 2', 'New chain 3']);
		expect(s.selectedName).toBe('New chain 3');
		expect(s.draft).toMatchObject({ formatVersion: 3, nodes: [], edges: [] });
		expect(changed).toBe(3);
	});

	it('renames by writing the new file before deleting the old one, and keeps a file two names share', async () => {
		const s = await store();
		await s.create();
		await s.rename('New chain', 'Login flow');
		expect(order).toEqual(['write New-chain', 'write Login-flow', 'delete New-chain']);
		expect(s.selectedName).toBe('Login flow');
		expect(s.draft?.name).toBe('Login flow');

		order = [];
		await s.rename('Login flow', 'Login/flow');
		expect(order).toEqual(['write Login-flow']);
		expect(s.find('Login/flow')).not.toBeNull();
	});

	it('leaves a chain alone on a rename to its own name or to spaces', async () => {
		const s = await store();
		await s.create();
		order = [];
		await s.rename('New chain', 'New chain');
		await s.rename('New chain', '   ');
		expect(order).toEqual([]);
	});

	it('keeps a failed rename from deleting the old file', async () => {
		const s = await store();
		await s.create();
		native.on('chain_write', () => {
			throw 'disk full';
		});
		await expect(s.rename('New chain', 'Other')).rejects.toBe('disk full');
		expect(disk.has('New-chain')).toBe(true);
	});

	it('edits a working copy, saves it under its new name, and refuses an empty name', async () => {
		const s = await store();
		await s.create();
		s.addNode(newNode('input', { x: 1, y: 2 }));
		expect(s.dirty).toBe(true);
		expect(s.find('New chain')!.nodes).toHaveLength(0);
		s.draft!.name = 'Edited';
		await s.saveDraft();
		expect(s.dirty).toBe(false);
		expect(s.selectedName).toBe('Edited');
		expect(disk.get('Edited')!.nodes).toHaveLength(1);
		expect(disk.has('New-chain')).toBe(false);

		s.draft!.name = '  ';
		await expect(s.saveDraft()).rejects.toThrow(NO_NAME);
	});

	it('captures a body path into the step sending the same request, or into a new chain', async () => {
		const s = await store();
		const request: Request = { name: 'Get order', method: 'GET', url: 'http://api/orders/1' };
		expect(await captureExtraction(s, null, request, 'data.id')).toEqual({ ok: true, text: 'Created "Get order chain" with {{id}}' });
		const created = disk.get('Get-order-chain')!;
		expect(created.nodes[0]).toMatchObject({ position: { x: 120, y: 120 }, request: { inline: request }, extract: [{ var: 'id', from: 'body', path: 'data.id' }] });

		const targets = captureTargets(s, { ...request, method: 'get' }, {});
		expect(targets).toEqual([{ chain: 'Get order chain', nodeId: created.nodes[0]!.id }]);
		expect(await captureExtraction(s, targets[0]!, request, 'meta.id')).toEqual({ ok: true, text: 'Added {{id2}} to "Get order chain"' });
		expect(disk.get('Get-order-chain')!.nodes[0]!.extract!.map((e) => e.var)).toEqual(['id', 'id2']);
		expect(await captureExtraction(s, { chain: 'Get order chain', nodeId: 'n_gone' }, request, 'x')).toEqual({
			ok: false,
			text: 'Could not save the chain: that step is no longer in the chain'
		});
		expect(captureVarName('', null)).toBe('value');
	});

	it('drops the selection with the removed chain and empties on a project switch', async () => {
		const s = await store();
		await s.create();
		await s.remove('New chain');
		expect(s.draft).toBeNull();
		expect(s.chains).toEqual([]);
		disk.set('x', chainOf([]));
		await s.loadForProject('/other');
		expect(s.chains.map((c) => c.name)).toEqual(['c']);
		await s.loadForProject(null);
		expect(s.chains).toEqual([]);
	});
});

describe('new nodes', () => {
	it('get prefixed random ids and the defaults of their kind', () => {
		const router = newNode('router', { x: 0, y: 0 });
		expect(router.id).toMatch(/^n_[0-9a-z]{7}$/);
		expect(router.rules![0]).toMatchObject({ expr: '', label: 'default' });
		expect(router.rules![0]!.port).toMatch(/^p_[0-9a-z]{7}$/);
		expect(newNode('script', { x: 0, y: 0 }).script!.split('\n')).toHaveLength(5);
		expect(newNode('assert', { x: 0, y: 0 }).assertions).toEqual([{ source: 'status', op: 'eq', expected: '200' }]);
	});

	it('read the placeholders outside their own outputs and ports', () => {
		const n = node('a', 'math', { config: { var: 'sum', expr: '{{a}} + {{ b }} + {{sum}} + {{$x}}' }, ports: { inputs: [{ var: 'q', from: '{{zz}}' }] } });
		expect(readVars(n)).toEqual(['a', 'b', '$x']);
	});
});

describe('lint', () => {
	const requests: Record<string, Request[]> = {
		'/ws/apis/api.yaml': [
			{ name: 'login', method: 'POST', url: '{{baseUrl}}/login', headers: { 'X-Idempotency-Key': '1' } },
			{ name: 'socket', protocol: 'websocket', method: 'GET', url: 'ws://x' },
			{ name: 'create', method: 'post', url: '{{host}}/items' }
		]
	};
	const ref = (name: string, collection = 'other/api.yaml') => ({ request: { collection, name } });
	const input = (id: string, v: string) => node(id, 'input', { config: { var: v, value: 'x' } });

	const cases: { name: string; chain: Chain; env?: string[]; strict?: boolean; expected: [string, string, string?][] }[] = [
		{ name: 'an empty chain', chain: chainOf([]), expected: [['warning', 'empty']] },
		{
			name: 'an edge with both ends missing',
			chain: chainOf([input('a', 'v')], [edge('e1', 'x', 'y')]),
			expected: [['error', 'dangling-edge'], ['error', 'dangling-edge']]
		},
		{
			name: 'a node nothing reaches',
			chain: chainOf([input('a', 'v'), input('b', 'w'), node('c', 'delay')], [edge('e1', 'a', 'b'), edge('e2', 'c', 'c')]),
			expected: [['error', 'cycle', 'c'], ['warning', 'unreachable', 'c']]
		},
		{
			name: 'a cycle through a loop body is no cycle; one past it is',
			chain: chainOf(
				[node('s', 'delay'), node('l', 'loop'), node('b', 'delay'), node('d', 'delay')],
				[edge('e0', 's', 'l'), edge('e1', 'l', 'b', 'body'), edge('e2', 'b', 'l'), edge('e3', 'l', 'd', 'done'), edge('e4', 'd', 'l')]
			),
			expected: [['error', 'cycle', 'l']]
		},
		{
			name: 'variables from upstream, $-names, the environment and {{error}} in an error branch',
			chain: chainOf(
				[
					input('a', 'token'),
					node('b', 'math', { config: { var: 'r', expr: '{{token}} {{$uuid}} {{baseUrl}}' } }),
					node('c', 'input', { config: { var: 'm', value: '{{error}}' } }),
					node('d', 'input', { config: { var: 'n', value: '{{error}} {{later}}' } }),
					input('z', 'later')
				],
				[edge('e1', 'a', 'b'), edge('e2', 'b', 'c', 'error'), edge('e3', 'a', 'd'), edge('e4', 'd', 'z')]
			),
			env: ['baseUrl'],
			expected: [['warning', 'unresolved-var', 'd'], ['warning', 'unresolved-var', 'd']]
		},
		{
			name: 'strict variables make an unresolved one an error',
			chain: chainOf([node('a', 'input', { config: { var: 'v', value: '{{nope}}' } })]),
			strict: true,
			expected: [['error', 'unresolved-var', 'a']]
		},
		{
			name: 'request references: none, a missing collection, a missing request, found by file name',
			chain: chainOf([
				node('r1', 'request', { request: {} }),
				node('r2', 'request', ref('x', 'nowhere.yaml')),
				node('r3', 'request', ref('nope')),
				node('r4', 'request', ref('login'))
			]),
			env: ['baseUrl'],
			expected: [['error', 'missing-request', 'r1'], ['error', 'missing-request', 'r2'], ['error', 'missing-request', 'r3']]
		},
		{
			name: 'a WebSocket request cannot be a step; a saved request reads its placeholders',
			chain: chainOf([node('w', 'request', ref('socket')), node('c', 'request', ref('create'))]),
			expected: [['error', 'not-chainable', 'w'], ['warning', 'unresolved-var', 'c']]
		},
		{
			name: 'body extractions against the documented response',
			chain: chainOf([
				node('r', 'request', {
					...ref('login'),
					extract: [
						{ var: 'ok', from: 'body', path: 'data.items[0].id' },
						{ var: 'bad', from: 'body', path: 'data.nope' },
						{ var: 'h', from: 'header', path: 'nope' }
					]
				})
			]),
			env: ['baseUrl'],
			expected: [['error', 'extraction-path', 'r']]
		}
	];

	const documented: DocumentedField[] = [
		{ name: 'data', type: 'object', children: [{ name: 'items', type: 'array of object', children: [{ name: 'id', type: 'string' }] }] }
	];

	it.each(cases)('$name', ({ chain, env, strict, expected }) => {
		const findings = lintChain({ chain, requests, envNames: env ?? [], strictVariables: strict ?? false, endpointFields: () => documented });
		expect(findings.map((f) => [f.level, f.code, f.nodeId].filter((x) => x !== undefined))).toEqual(expected);
	});

	it('words the findings as the editor shows them', () => {
		const findings = lintChain({ chain: chainOf([node('a', 'input', { config: { var: 'v', value: '{{x}}' } })], [edge('e9', 'a', 'q')]), requests, envNames: [], strictVariables: false });
		expect(findings.map((f) => f.message)).toEqual(['Edge "e9" references unknown node "q"', '{{x}} is not produced by any upstream node or the environment']);
	});

	it.each([
		['data', true],
		['data.items.0.id', true],
		['..anything', true],
		['data.items[*].id.more', false],
		['data.items[0].id[0]', true],
		['data.items', true],
		['other', false],
		['a[', false]
	])('documented path %s → %s', (path, ok) => {
		expect(pathDocumented(path, documented)).toBe(ok);
	});

	it('flags retried writes without an idempotency key', () => {
		const retried = (id: string, name: string, retry: number) => node(id, 'request', { ...ref(name), ports: { retry } });
		const chain = chainOf([retried('a', 'create', 2), retried('b', 'login', 2), retried('c', 'create', 0)]);
		expect(idempotencyFindings(chain, requests)).toEqual([{ nodeId: 'a', method: 'POST', retry: 2, reason: 'riskyMethodWithRetryNoKey' }]);
	});

	it('states the effective failure policy', () => {
		const a = node('a', 'delay');
		expect(policyText(chainOf([a]), a)).toBe('A failure here stops the run (the default).');
		expect(policyText(chainOf([a], [], { settings: { onError: 'continue' } }), a)).toContain("inherited from this chain's default");
		expect(policyText(chainOf([a], [edge('e', 'a', 'b', 'error')]), a)).toContain('wires an error branch');
	});
});

describe('dotted path parser', () => {
	const table = JSON.parse(readFileSync(here('../../../../engine/tests/data/path_cases.json'), 'utf8')) as {
		cases: { grammar: string; path: string; segments?: unknown[][]; error?: string; at?: number }[];
	};
	const wire = (s: PathSegment) =>
		s.kind === 'index' ? ['index', Number(s.index)] : 'name' in s ? [s.kind, s.name] : [s.kind];

	it.each(table.cases.filter((c) => c.grammar === 'dotted'))('$path', (c) => {
		if (c.segments) {
			expect(parseDottedPath(c.path).map(wire)).toEqual(c.segments);
		} else {
			let thrown: unknown;
			try {
				parseDottedPath(c.path);
			} catch (error) {
				thrown = error;
			}
			expect(thrown).toBeInstanceOf(PathError);
			expect({ message: (thrown as PathError).message, at: (thrown as PathError).at }).toEqual({ message: c.error, at: c.at });
		}
	});
});

describe('layout', () => {
	it('reads a line with a split group as steps and rebuilds its edges, keeping ids', () => {
		const nodes = ['a', 's', 'b', 'c', 'm', 'd'].map((id) => node(id, id === 's' ? 'split' : id === 'm' ? 'merge' : 'delay'));
		const edges = [edge('e1', 'a', 's'), edge('e2', 's', 'b'), edge('e3', 's', 'c'), edge('e4', 'b', 'm'), edge('e5', 'c', 'm'), edge('e6', 'm', 'd')];
		const groups = stepGroups(chainOf(nodes, edges))!;
		expect(groups).toEqual([{ members: ['a'] }, { members: ['b', 'c'], split: 's', merge: 'm' }, { members: ['d'] }]);
		const rebuilt = edgesFromGroups([groups[2]!, groups[0]!], edges);
		expect(rebuilt).toHaveLength(1);
		expect(rebuilt[0]).toMatchObject({ source: 'd', target: 'a' });
		expect(rebuilt[0]!.id).toMatch(/^e_[0-9a-z]{7}$/);
		expect(edgesFromGroups(groups, edges).map((e) => e.id).sort()).toEqual(['e1', 'e2', 'e3', 'e4', 'e5', 'e6']);
	});

	// Each case: the step ids added in turn (with the group to insert after), then the edges.
	it.each([
		{ name: 'a first step has no edge', adds: [['a']], edges: [] },
		{ name: 'each step at the end joins from the one before', adds: [['a'], ['b'], ['c']], edges: ['a>b', 'b>c'] },
		{ name: 'an insert after the first goes between', adds: [['a'], ['b'], ['c', 0]], edges: ['a>c', 'c>b'] },
		{ name: 'an insert at the front leads into the rest', adds: [['a'], ['b', -1]], edges: ['b>a'] }
	] as { name: string; adds: [string, number?][]; edges: string[] }[])('Steps add: $name', ({ adds, edges }) => {
		const chain = chainOf([]);
		for (const [id, after] of adds) addStep(chain, node(id, 'delay'), after);
		expect(chain.edges.map((e) => `${e.source}>${e.target}`)).toEqual(edges);
		expect(stepGroups(chain)?.length).toBe(adds.length);
	});

	it('joins a step added after a split group from its merge, keeping the old edge ids', () => {
		const nodes = ['a', 's', 'b', 'c', 'm'].map((id) => node(id, id === 's' ? 'split' : id === 'm' ? 'merge' : 'delay'));
		const edges = [edge('e1', 'a', 's'), edge('e2', 's', 'b'), edge('e3', 's', 'c'), edge('e4', 'b', 'm'), edge('e5', 'c', 'm')];
		const chain = chainOf(nodes, edges);
		addStep(chain, node('d', 'delay'));
		const added = chain.edges.filter((e) => !e.id.match(/^e\d$/));
		expect(chain.edges.map((e) => e.id).filter((id) => /^e\d$/.test(id)).sort()).toEqual(['e1', 'e2', 'e3', 'e4', 'e5']);
		expect(added).toMatchObject([{ source: 'm', target: 'd' }]);
		expect(stepGroups(chain)).toEqual([{ members: ['a'] }, { members: ['b', 'c'], split: 's', merge: 'm' }, { members: ['d'] }]);
	});

	it('names a node by its request, else by its step and kind, as Steps numbers them', () => {
		const nodes = [
			node('r', 'request', { request: { collection: 'shop.yaml', name: 'Create order' } }),
			node('s', 'split'),
			node('i', 'request', { request: { inline: { name: '', method: 'GET', url: 'http://h/a' } as Request } }),
			node('x', 'assert'),
			node('m', 'merge'),
			node('t', 'assert')
		];
		const edges = [edge('1', 'r', 's'), edge('2', 's', 'i'), edge('3', 's', 'x'), edge('4', 'i', 'm'), edge('5', 'x', 'm'), edge('6', 'm', 't')];
		const line = chainOf(nodes, edges);
		expect(['r', 'i', 'x', 's', 't', 'gone'].map((id) => nodeName(line, id))).toEqual([
			'Create order', 'GET http://h/a', 'step 2, Assert', 'step 2, Split', 'step 3, Assert', 'gone'
		]);
		// A connection by the steps at its two ends, as a run's events show it.
		const named = (id: string) => nodeName(line, id);
		expect(nodeName(line, '1')).toBe('Create order → step 2, Split');
		expect([
			eventLine({ type: 'edgeActivated', edgeId: '6' }, (k) => k, named),
			eventLine({ type: 'edgePruned', edgeId: '3' }, (k) => k, named),
			eventLine({ type: 'chainFinished' }, (k) => k, named, { r: 'done', i: 'done', x: 'error', t: 'skipped' }),
			eventLine({ type: 'chainFinished' }, (k) => k, named, { r: 'done' })
		]).toEqual(['flow: step 2, Merge → step 3, Assert', 'pruned: step 2, Split → step 2, Assert', 'Run finished · 2 of 3 steps passed', 'Run finished · 1 of 1 step passed']);
		// Branches that Steps cannot show are numbered in the chain's order.
		const diamond = chainOf(['a', 'b', 'c', 'd'].map((id) => node(id, 'assert')), [edge('1', 'a', 'b'), edge('2', 'a', 'c'), edge('3', 'b', 'd'), edge('4', 'c', 'd')]);
		expect(nodeName(diamond, 'c')).toBe('step 3, Assert');
	});

	it('opens a diamond without split and merge in Graph mode', () => {
		const nodes = ['a', 'b', 'c', 'd'].map((id) => node(id, 'delay'));
		const diamond = [edge('1', 'a', 'b'), edge('2', 'a', 'c'), edge('3', 'b', 'd'), edge('4', 'c', 'd')];
		expect(stepGroups(chainOf(nodes, diamond))).toBeNull();
		expect(stepGroups(chainOf([]))).toEqual([]);
	});

	it('arranges by longest path, stacks layers by height and caps a cycle at the node count', () => {
		const nodes = [node('a', 'delay'), { ...node('b', 'delay'), position: { x: 0, y: 50 } }, node('c', 'delay'), node('d', 'delay')];
		const at = arrange(chainOf(nodes, [edge('1', 'a', 'b'), edge('2', 'a', 'c'), edge('3', 'c', 'b'), edge('4', 'd', 'd')]));
		expect(Object.fromEntries(at)).toEqual({
			a: { x: 0, y: 0 },
			d: { x: 1256, y: 0 },
			c: { x: 314, y: 0 },
			b: { x: 628, y: 0 }
		});
	});
});

describe('run state', () => {
	const replay = (file: string) => {
		const lines = readFileSync(here(`fixtures/${file}`), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
		let clock = 1000;
		const state = new ChainRunState(() => (clock += 7));
		state.reset();
		for (const line of lines) if (line.channel) state.applyEvent(line.channel as RunEvent);
		return { state, end: lines[lines.length - 1] };
	};

	it('draws node states, edges and variables from a recorded run, then takes the answer', () => {
		const { state, end } = replay('run-passed.jsonl');
		expect(state.nodeStatus).toEqual({ n_input01: 'done', n_cond001: 'done', n_math001: 'done', n_delay01: 'skipped' });
		expect([...state.activeEdges]).toEqual(['e_a', 'e_t']);
		expect([...state.prunedEdges]).toEqual(['e_f']);
		expect(state.variables).toEqual({ value: 'hello', result: '42' });
		const verdict = state.finished(end.result);
		expect(verdict).toMatchObject({ ok: true, error: null });
		expect(state.status).toBe('passed');
		expect(eventLine(state.events[0]!.event, (k) => k)).toBe('Run started · 4 node(s)');
		expect(eventLine(state.events[2]!.event, (k) => k)).toMatch(/^input n_input01 · \d+ms value$/);
	});

	it('blames the stopped node of a structured failure', () => {
		const { state, end } = replay('run-stopped.jsonl');
		const failure = toChainRunFailure(end.error) as ChainRunFailure;
		expect(failure).toBeInstanceOf(ChainRunFailure);
		state.failed(failure);
		expect(state).toMatchObject({ stopped: true, status: 'failed', failedNode: 'n_math001' });
		expect(state.nodeStatus.n_math001).toBe('error');
		expect(state.error).toContain("cannot evaluate '1 +'");
	});

	it('says which failure stopped the run and which the run went on past', () => {
		const failure = (nodeId: string, handled: boolean): FailureInfo => ({ nodeId, kind: 'assert', message: 'expected 201', region: 'main', handled });
		const ran = (...ids: string[]) => ids.map((nodeId) => ({ nodeId, skipped: false, region: 'main' }) as NodeResult);
		const cases: { status: RunStatus; failures: FailureInfo[]; stopped: boolean[]; nodes?: NodeResult[] }[] = [
			// A failed check with nothing after it is caught, yet it is what ended the failed run.
			{ status: 'failed', failures: [failure('check', true)], stopped: [true] },
			{ status: 'failed', failures: [failure('check', true)], stopped: [true], nodes: ran('first', 'check') },
			// The steps after it ran: the run went on past it, though it failed.
			{ status: 'failed', failures: [failure('check', true)], stopped: [false], nodes: ran('check', 'next', 'last') },
			{ status: 'failed', failures: [failure('caught', true), failure('request', false)], stopped: [false, true] },
			{ status: 'timedOut', failures: [failure('slow', true)], stopped: [true] },
			// A run that passed went on past every failure it caught.
			{ status: 'passed', failures: [failure('caught', true)], stopped: [false] }
		];
		for (const c of cases) {
			const verdict = resultVerdict({ nodes: c.nodes ?? [], variables: {}, status: c.status, failures: c.failures });
			expect(c.failures.map((f) => stoppedTheRun(f, verdict)), JSON.stringify(c)).toEqual(c.stopped);
		}
	});

	it('words a failed verdict and keeps only the last 500 messages', () => {
		const state = new ChainRunState();
		state.finished({
			nodes: [],
			variables: {},
			status: 'failed',
			failures: [
				{ nodeId: 'a', kind: 'assert', message: 'status 500', region: 'teardown', handled: true },
				{ nodeId: 'b', kind: 'math', message: 'x', region: 'main', handled: false }
			]
		});
		expect(state.error).toBe('a (teardown): status 500 (+1 more)');
		expect(state.failedNode).toBe('b');
		state.nameOf = (id) => (id === 'a' ? 'step 1, Assert' : 'Create order');
		state.finished({ nodes: [], variables: {}, status: 'failed', failures: [{ nodeId: 'a', kind: 'assert', message: 'status 500', region: 'main', handled: false }] });
		expect(state.error).toBe('step 1, Assert: status 500');
		expect(eventLine({ type: 'nodeFinished', nodeId: 'b', kind: 'request', status: 201, durationMs: 4, produced: {}, skipped: false, error: null, iteration: null, retried: false }, () => 'Request', state.nameOf)).toBe(
			'Request Create order 201 · 4ms'
		);
		expect(eventLine({ type: 'nodeStarted', nodeId: 'a', kind: 'assert', iteration: null }, () => 'Assert', state.nameOf)).toBe('step 1, Assert');
		for (let i = 0; i < 510; i++) state.applyEvent({ type: 'edgeActivated', edgeId: `e${i}` });
		expect(state.events).toHaveLength(500);
		expect(state.events[0]!.event).toEqual({ type: 'edgeActivated', edgeId: 'e10' });
		expect([relativeTime(1250, 1000), relativeTime(2600, 1000)]).toEqual(['+250ms', '+1.6s']);
	});

	it('applies messages received in a burst together, in order, with their arrival times', () => {
		let clock = 0;
		const state = new ChainRunState(() => ++clock);
		state.beginRun();
		for (let i = 0; i < 700; i++) state.receive({ type: 'nodeStarted', nodeId: `n${i % 3}`, kind: 'request', iteration: i });
		expect(state.events).toHaveLength(0);
		state.flush();
		for (let i = 0; i < 300; i++) state.receive({ type: 'edgeActivated', edgeId: `e${i}` });
		// The answer brings the messages still waiting in before it is taken.
		state.finished({ nodes: [], variables: {}, status: 'passed', failures: [] });
		expect(state.events).toHaveLength(500);
		expect([state.events[0]!.at, state.events[199]!.event, state.events[499]!.at]).toEqual([501, { type: 'nodeStarted', nodeId: 'n0', kind: 'request', iteration: 699 }, 1000]);
		expect(state.nodeStatus).toEqual({ n0: 'running', n1: 'running', n2: 'running' });
		expect(state.activeEdges.size).toBe(300);
	});
});

describe("a step's request in the run panel", () => {
	it('is shown only as the native redactor answers it, asked about the whole request as sent', async () => {
		const native = new FakeNative().on('hide_sent_credentials', ({ response }) =>
			JSON.parse(JSON.stringify(response).replaceAll('s3ss-10n', '•••').replaceAll('t0k-en99', '•••'))
		);
		const sent = {
			method: 'POST',
			url: 'https://api.test/login?next=%2F',
			headers: [{ name: 'Cookie', value: 'sid=s3ss-10n' }],
			body: { contentType: 'application/json', content: '{"token":"t0k-en99"}' }
		};
		expect(await shownRequest(sent)).toEqual({ ...sent, headers: [{ name: 'Cookie', value: 'sid=•••' }], body: { contentType: 'application/json', content: '{"token":"•••"}' } });
		expect(native.argsOf('hide_sent_credentials')).toEqual([{ response: { request: sent }, workspaceDir: null, projectId: null, providerName: null }]);
	});
});

describe('switching chains', () => {
	let native: FakeNative;
	beforeEach(() => {
		native = new FakeNative();
		native.on('chains_list', () => [chainOf([], [], { name: 'a' }), chainOf([], [], { name: 'b' })]);
	});
	afterEach(() => native.uninstall());

	it('asks before dropping unsaved edits, and keeps them when declined', async () => {
		const { chainEditor } = await import('./editor.svelte');
		const { chains } = await import('./chains.svelte');
		await chains.loadForProject('/ws');
		chainEditor.open('a');
		chains.addNode(newNode('delay', { x: 0, y: 0 }));
		const asked: string[] = [];
		expect(await chainEditor.openAsking('b', async (q) => (asked.push(q), false))).toBe(false);
		expect(chains.selectedName).toBe('a');
		expect(chains.draft!.nodes).toHaveLength(1);
		expect(await chainEditor.openAsking('b', async () => true)).toBe(true);
		expect(asked).toEqual(['Discard the unsaved changes to "a"?']);
		expect(chains.selectedName).toBe('b');
		expect(await chainEditor.openAsking('a', async () => false)).toBe(true);
		await chains.loadForProject(null);
	});
});
