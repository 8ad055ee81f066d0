import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { KeyValueFile } from '$lib/ipc';
import { endpointKey } from './endpoints';
import { ApiProviderStore } from './providers.svelte';

let native: FakeNative;
let disk: Map<string, unknown>;

const services = [
	{
		name: 'shop.Catalog',
		methods: [
			{ name: 'Find', inputType: 'shop.Query', outputType: 'shop.Item', clientStreaming: false, serverStreaming: false, inputTemplate: '{"id":""}' },
			{ name: 'Watch', inputType: 'shop.Query', outputType: 'shop.Item', clientStreaming: false, serverStreaming: true, inputTemplate: '{}' }
		]
	}
];

beforeEach(() => {
	vi.useFakeTimers();
	native = new FakeNative().withStores();
	disk = new Map();
	native.on('providers_list', () => [...disk].map(([stem, config]) => ({ stem, config })));
	native.on('provider_write', ({ stem, config }) => void disk.set(String(stem), config));
	native.on('grpc_reflect', () => ({ version: 'v1', services }));
	native.on('grpc_describe', () => ({ services }));
	native.on('graphql_introspect', () => ({
		schema: { queryType: 'Query' },
		projection: {
			kind: 'graphql',
			source: 'x',
			operations: [
				{ id: 'mutation.addUser', group: 'mutation', shape: 'mutation', inputs: [], outputs: [] },
				{ id: 'query.users', group: 'query', summary: 'All users', shape: 'query', deprecated: true, inputs: [], outputs: [] },
				{ id: 'enum Role', group: 'types', shape: 'type', inputs: [], outputs: [] },
				{ id: 'fields User', group: 'types', shape: 'object', inputs: [], outputs: [] }
			]
		}
	}));
	native.on('mcp_list_tools', () => ({
		tools: { serverName: 'notes', tools: [{ name: 'search', description: 'Finds notes' }, { name: 'add', title: 'Add a note' }] },
		projection: { kind: 'mcp', source: 'x', operations: [] }
	}));
});
afterEach(() => {
	vi.useRealTimers();
	native.uninstall();
});

async function loaded(config: Record<string, unknown>) {
	disk.set('p', { id: 'p', name: 'P', ...config });
	const s = new ApiProviderStore({ file: new KeyValueFile('settings.json', { autoSave: true }) });
	await s.loadForProject('p1', '/proj');
	await s.refresh('p');
	return s;
}

describe('providers of other kinds', () => {
	it.each([
		[
			'server reflection',
			{ kind: 'grpcReflection', url: 'localhost:50051' },
			'grpc_reflect',
			['grpc shop.Catalog/Find', 'grpc shop.Catalog/Watch'],
			'online'
		],
		['a .proto file', { kind: 'grpc', url: 'protos/shop.proto', target: 'localhost:50051' }, 'grpc_describe', ['grpc shop.Catalog/Find', 'grpc shop.Catalog/Watch'], 'file'],
		['GraphQL', { kind: 'graphql', url: 'http://127.0.0.1:1/graphql' }, 'graphql_introspect', ['graphql mutation.addUser', 'graphql query.users'], 'online'],
		['MCP', { kind: 'mcp', url: 'http://127.0.0.1:1/mcp' }, 'mcp_list_tools', ['mcp search', 'mcp add'], 'online']
	])('%s lists its operations as endpoints', async (_label, config, command, keys, status) => {
		const s = await loaded(config);
		const p = s.get('p')!;
		expect(native.calls.some((c) => c.cmd === command)).toBe(true);
		expect(p.endpoints.map(endpointKey)).toEqual(keys);
		expect(p.status).toBe(status);
		expect(p.error).toBeNull();
		s.clear();
	});

	it('fills the requests the way each kind sends', async () => {
		const reflected = await loaded({ kind: 'grpcReflection', url: 'localhost:50051' });
		const [find] = reflected.get('p')!.endpoints;
		expect(find!.summary).toBe('Find');
		expect(find!.request).toMatchObject({
			protocol: 'grpc',
			url: 'localhost:50051',
			grpc: { service: 'shop.Catalog', method: 'Find', message: '{"id":""}', descriptorSource: 'reflection' }
		});
		reflected.clear();

		const proto = await loaded({ kind: 'grpc', url: 'protos/shop.proto', target: 'localhost:50051' });
		// The project goes along, so that a provider's .proto outside it is read only when picked.
		expect(native.calls.find((c) => c.cmd === 'grpc_describe')!.args).toMatchObject({ protoPath: '/proj/protos/shop.proto', workspaceDir: '/proj' });
		expect(proto.get('p')!.endpoints[0]!.request.grpc).toMatchObject({ descriptorSource: 'proto', protoPath: 'protos/shop.proto' });
		proto.clear();

		const graphql = await loaded({ kind: 'graphql', url: 'http://127.0.0.1:1/graphql' });
		const p = graphql.get('p')!;
		expect(p.document).toEqual({ queryType: 'Query' });
		const users = p.endpoints.find((e) => e.path === 'query.users')!;
		expect(users).toMatchObject({ summary: 'All users', deprecated: true, tag: 'query' });
		expect(users.request.graphql?.query).toBe('query {\n  users\n}\n');
		graphql.clear();

		const mcp = await loaded({ kind: 'mcp', url: 'http://127.0.0.1:1/mcp' });
		const tools = mcp.get('p')!.endpoints;
		expect(tools.map((e) => [e.summary, e.tag, e.request.mcp?.tool])).toEqual([
			['Finds notes', 'notes', 'search'],
			['Add a note', 'notes', 'add']
		]);
		mcp.clear();
	});

	it('a failed probe keeps the endpoints it had and says why', async () => {
		const s = await loaded({ kind: 'mcp', url: 'http://127.0.0.1:1/mcp' });
		native.on('mcp_list_tools', () => {
			throw 'MCP failed: tools/list came back HTTP 500 — the response body was empty';
		});
		await s.refresh('p');
		const p = s.get('p')!;
		expect(p.status).toBe('offline');
		expect(p.error).toBe('MCP failed: tools/list came back HTTP 500 — the response body was empty');
		expect(p.endpoints).toHaveLength(2);
		s.clear();
	});
});
