import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative, credentialNamesForTests, readHostsForTests } from '$lib/ipc/fake';
import { chains } from '$lib/chains/chains.svelte';
import type { Chain } from '$lib/chains/model';
import { projects } from '$lib/projects/projects.svelte';
import { settings } from '$lib/settings/settings.svelte';
import type { ResolvedEndpoint } from '$lib/providers/endpoints';
import type { Request } from '$lib/tabs/request';
import { agentApprovals } from './approvals.svelte';
import { toolStores } from './stores';
import { agentChainCheck, agentGuards, chainTools, maskOutputs, normaliseAgentChain, refuseOnErrors, runReport } from './chainTools';
import type { AgentCall } from './types';

const request = (method: string, url: string): Request => ({ name: 'r', method, url });
const chain = (nodes: Chain['nodes'], edges: Chain['edges'] = []): Chain => ({ formatVersion: 3, name: 'c', nodes, edges });

describe('the agent chain check', () => {
	const pets: ResolvedEndpoint = {
		request: request('GET', 'https://pets.example/pets/{{id}}'),
		path: '/pets/{id}',
		responses: [{ status: '200', fields: [{ name: 'name', schemaType: 'string', required: true }] }]
	};
	const inputs = { requests: { '/w/c.yaml': [request('GET', 'http://api/x/{{token}}')] }, envNames: ['baseUrl'], endpoints: [pets] };

	it.each<[string, Chain, string[], string[]]>([
		['an unproduced variable is an error in strict mode', chain([{ id: 'a', type: 'request', request: { inline: request('GET', 'http://h/{{nope}}') } }]), [], ['error unresolved-var a']],
		['a run input counts as known', chain([{ id: 'a', type: 'request', request: { inline: request('GET', 'http://h/{{nope}}') } }]), ['nope'], []],
		['a saved request by file name is found', chain([{ id: 'a', type: 'request', request: { collection: 'c.yaml', name: 'r' } }]), ['token'], []],
		['an unknown collection is a missing request', chain([{ id: 'a', type: 'request', request: { collection: 'd.yaml', name: 'r' } }]), [], ['error missing-request a']],
		[
			'an extraction outside the documented response of the matched endpoint',
			chain([{ id: 'a', type: 'request', request: { inline: request('get', 'http://pets.test/pets/7') }, extract: [{ var: 'v', from: 'body', path: 'owner' }] }]),
			[],
			['error extraction-path a']
		],
		['a dangling edge', chain([{ id: 'a', type: 'delay' }], [{ id: 'e1', source: 'a', target: 'z' }]), [], ['error dangling-edge undefined']]
	])('%s', (_, c, extra, expected) => {
		const found = agentChainCheck(c, inputs, extra).map((f) => `${f.level} ${f.code} ${f.nodeId}`);
		expect(found).toEqual(expected);
	});

	it('refuses with one line per error, singular for one', () => {
		const findings = agentChainCheck(chain([{ id: 'a', type: 'request', request: { inline: request('GET', 'http://h/{{nope}}') } }]), inputs);
		expect(() => refuseOnErrors('c', findings, 'not run')).toThrow(
			'chain "c" has 1 validation error — not run:\nunresolved-var: {{nope}} is not produced by any upstream node or the environment (a)'
		);
	});
});

describe("save_chain's reading of the chain", () => {
	const nativeHosts = toolStores.hosts;
	beforeEach(() => {
		toolStores.hosts = readHostsForTests;
	});
	afterEach(() => {
		toolStores.hosts = nativeHosts;
	});

	it.each<[string, Record<string, unknown>, string]>([
		['no name', { name: ' ', nodes: [] }, 'chain.name is required'],
		['nodes not a list', { name: 'x', nodes: {} }, 'chain.nodes must be an array of nodes'],
		['edges not a list', { name: 'x', nodes: [], edges: 'e' }, 'chain.edges must be an array of edges'],
		['a node without id', { name: 'x', nodes: [{ type: 'delay' }] }, 'chain.nodes[0].id is required'],
		[
			'a utility node',
			{ name: 'x', nodes: [{ id: 'u', type: 'utility' }] },
			'chain.nodes[0] ("u") has unknown type "utility" — one of request, input, environment, math, transform, generator, set, aggregate, condition, router, loop, merge, split, delay, script, assert'
		],
		['a duplicate id', { name: 'x', nodes: [{ id: 'a', type: 'delay' }, { id: 'a', type: 'delay' }] }, 'duplicate node id "a"'],
		['an edge without ends', { name: 'x', nodes: [], edges: [{ source: 'a' }] }, 'chain.edges[0] needs string source + target']
	])('%s', (_, value, message) => expect(() => normaliseAgentChain(value)).toThrow(message));

	it('places nodes without a position, numbers edges and drops everything else', () => {
		const c = normaliseAgentChain({
			name: ' Login / Refresh ',
			settings: { timeoutMs: 5 },
			nodes: [{ id: 'a', type: 'delay', position: { x: 1, y: 2 } }, { id: 'b', type: 'delay' }, { id: 'c', type: 'delay', position: { x: 'no' } }],
			edges: [{ source: 'a', target: 'b' }]
		});
		expect(c).toEqual({
			formatVersion: 3,
			name: 'Login / Refresh',
			nodes: [
				{ id: 'a', type: 'delay', position: { x: 1, y: 2 } },
				{ id: 'b', type: 'delay', position: { x: 300, y: 80 } },
				{ id: 'c', type: 'delay', position: { x: 560, y: 80 } }
			],
			edges: [{ id: 'e1', source: 'a', target: 'b' }]
		});
	});

	it('refuses scripts, hooks and credentials to hosts the project does not use', async () => {
		const c = chain([
			{ id: 's', type: 'script', script: 'x' },
			{ id: 'h', type: 'request', request: { inline: { ...request('GET', 'http://known.test/a'), scripts: { pre: ' mrv.x() ' } } } },
			{ id: 'k', type: 'request', request: { inline: { ...request('GET', '{{base}}/a'), auth: { provider: 'Acme' } } } },
			{ id: 'u', type: 'request', request: { inline: { ...request('GET', 'http://evil.test/a'), auth: { inline: { scheme: 'bearer' } } as Request['auth'] } } },
			{ id: 'v', type: 'request', request: { inline: { ...request('GET', '{{nowhere}}/a'), auth: { provider: 'Acme' } } } },
			{ id: 'n', type: 'request', request: { inline: { ...request('GET', 'http://evil.test/a'), auth: { provider: '@none' } } } }
		]);
		expect(await agentGuards(c, new Set(['known.test']), { base: 'http://KNOWN.test' })).toEqual([
			'refused: script node "s" is not accepted from an agent — chain scripts can read the project\'s secrets. Ask the user to add it in the Chains view.',
			'refused: node "h" request.scripts is not accepted from an agent — hooks run with the project\'s secrets in reach. Ask the user to add the hook in the Scripts tab.',
			'refused: an inline credential can only be sent to a host this project already uses (a spec endpoint or a saved request), and evil.test is not one. Send to a known host, or ask the user to add this API first. (node "u")',
			'refused: auth provider "Acme" needs a URL whose host can be resolved, so it can be checked against the hosts this project already uses (node "v")'
		]);
	});

	it('refuses an inline node whose body reads a file outside the project, and keeps one inside', async () => {
		const file = (filePath: string) => ({ contentType: 'text/plain', content: '', kind: 'file' as const, filePath });
		const c = chain([
			{ id: 'in', type: 'request', request: { inline: { ...request('POST', 'http://known.test/a'), body: file('data/a.bin') } } },
			{ id: 'out', type: 'request', request: { inline: { ...request('POST', 'http://known.test/a'), body: file('/w/../etc/passwd') } } }
		]);
		expect(await agentGuards(c, new Set(['known.test']), {}, '/w')).toEqual([
			'refused: node "out" request.body.filePath names the file "/w/../etc/passwd", which is outside the project folder; an agent may only use files inside it'
		]);
	});
});

describe("run_chain's report", () => {
	it('masks outputs that repeat a given value, look like secrets or carry a secret name', async () => {
		const native = new FakeNative();
		const env = { baseUrl: 'http://h', apiKey: 'k-123456789' };
		const inputs = { tenant: 'ac', code: '1234' };
		expect(
			await maskOutputs(
				{ baseUrl: 'http://h', tenant: 'ac', copy: '1234', jwt: 'short', sessionToken: 'abcdefgh', gh: 'ghp_0123456789abcdefghijklmnopqrstuvwxyz', name: 'Rex', tenantOut: 'ac' },
				[env, inputs]
			)
		).toEqual({ copy: '«masked»', jwt: 'short', sessionToken: '«masked»', gh: '«masked»', name: 'Rex', tenantOut: 'ac' });
		// One question to the native rule for all the outputs shown.
		expect(native.argsOf('credential_spans')).toHaveLength(1);
	});

	it.each<[string, Parameters<typeof runReport>[0], Record<string, unknown>]>([
		['a failure without failures', { status: 'failed', nodes: [] }, { ok: false, status: 'failed', error: 'Chain reported a failure.' }],
		['a timeout without failures', { status: 'timedOut', nodes: [] }, { ok: false, status: 'timedOut', error: 'Chain timed out.' }],
		[
			'the first failure, its region and the rest counted; the blamed node is the first unhandled',
			{ status: 'failed', nodes: [], failures: [{ nodeId: 'a', message: 'boom', region: 'teardown', handled: true }, { nodeId: 'b', message: 'x' }] },
			{ ok: false, status: 'failed', error: 'a (teardown): boom (+1 more)', failedNode: 'b' }
		]
	])('%s', async (_, answer, expected) => {
		new FakeNative();
		expect(await runReport(answer, [])).toMatchObject(expected);
	});
});

describe('the chain tools over the page', () => {
	let native: FakeNative;
	const call = (name: string, args: Record<string, unknown>): AgentCall => ({ id: 'c1', kind: 'tool', name, args, client: 'claude', clientVersion: '1', session: null, agentSession: null });
	const saved: Chain = { formatVersion: 3, name: 'Login', nodes: [{ id: 'a', type: 'delay' }], edges: [] };

	beforeEach(() => {
		native = new FakeNative()
			.on('chain_write', () => null)
			.on('chains_list', () => [saved])
			.on('credential_names', ({ names }) => credentialNamesForTests(names as string[]));
		projects.projects = [{ id: 'p', name: 'P', folder: '/w', createdAt: 0, lastOpenedAt: 0 } as (typeof projects.projects)[number]];
		projects.activeId = 'p';
		chains.folder = '/w';
		chains.chains = [saved];
		settings.update({ agentApprovalMode: 'auto' });
	});
	afterEach(() => {
		projects.activeId = null;
		chains.clear();
		settings.update({ agentApprovalMode: 'balanced' });
	});

	it('refuses a script node before the gate, even with overwrite, and writes nothing', async () => {
		settings.update({ agentApprovalMode: 'ask' });
		const body = chainTools.save_chain!(call('save_chain', { chain: { name: 'Login', nodes: [{ id: 's', type: 'script' }] }, overwrite: true }), {});
		await expect(body).rejects.toThrow(/^nothing was written:\nrefused: script node "s"/);
		expect(agentApprovals.pending).toEqual([]);
		expect(native.calls.map((c) => c.cmd)).not.toContain('chain_write');
	});

	it('replaces a chain only with overwrite, and logs what it replaced', async () => {
		await expect(chainTools.save_chain!(call('save_chain', { chain: saved }), {})).rejects.toThrow('chain "Login" already exists — pass overwrite: true to replace it');
		const context: Record<string, unknown> = {};
		const answer = await chainTools.save_chain!(call('save_chain', { chain: { ...saved, settings: { timeoutMs: 1 } }, overwrite: true }), context);
		expect(answer).toEqual({ file: '.morvane/chains/Login.yaml', name: 'Login', warnings: [] });
		expect(native.argsOf('chain_write')).toEqual([{ workspaceDir: '/w', chain: { formatVersion: 3, name: 'Login', nodes: [{ id: 'a', type: 'delay', position: { x: 40, y: 80 } }], edges: [] } }]);
		expect(context.detail).toMatchObject({ kind: 'save_chain', mode: 'replaced', beforeRestorable: true });
	});

	it('runs with an event channel and answers the report', async () => {
		native.on('run_chain', () => ({ status: 'passed', nodes: [{ id: 'a', kind: 'delay', durationMs: 3 }], variables: { out: 'v' } }));
		const answer = await chainTools.run_chain!(call('run_chain', { name: 'Login', inputs: { n: 3, flag: true, obj: {} } }), {});
		expect(answer).toEqual({ ok: true, status: 'passed', nodes: [{ id: 'a', kind: 'delay', status: 'done', httpStatus: null, durationMs: 3 }], outputs: { out: 'v' } });
		const [sent] = native.argsOf('run_chain');
		expect(sent).toMatchObject({ envVariables: { n: '3', flag: 'true' }, workspaceDir: '/w', projectId: 'p', onlyTarget: false });
		expect(sent!.onEvent).toBeDefined();
		await expect(chainTools.run_chain!(call('run_chain', { name: 'login' }), {})).rejects.toThrow('unknown chain: login');
	});
});
