// The endpoints of providers whose source is a live server or a .proto file rather than an
// OpenAPI document: gRPC methods, GraphQL root fields and MCP tools, in one shape with the rest.
import { graphqlIntrospect, grpcDescribe, grpcReflect, mcpListTools, resolveSchema } from '$lib/ipc';
import type { ResolvedEndpoint } from './endpoints';
import type { ApiProviderKind } from './providers.svelte';

export interface GrpcService {
	name: string;
	methods: { name: string; inputType: string; outputType: string; clientStreaming: boolean; serverStreaming: boolean; inputTemplate: string }[];
}

interface ProjectionOperation {
	id: string;
	group?: string;
	summary?: string;
	shape?: string;
	deprecated?: boolean;
}

export interface McpToolEntry {
	name: string;
	title?: string;
	description?: string;
}

export interface ProbedProvider {
	endpoints: ResolvedEndpoint[];
	/** The schema of a GraphQL provider; none for the others. */
	document: unknown;
	/** A .proto file is read, not asked. */
	fromFile: boolean;
	/** The normalised schema the changes are tracked on; none for a .proto file or when it could not be had. */
	schema: unknown;
}

const streaming = (m: GrpcService['methods'][number]) =>
	m.clientStreaming && m.serverStreaming ? 'bidi' : m.clientStreaming ? 'client-streaming' : m.serverStreaming ? 'server-streaming' : 'unary';

/** One endpoint per method; the request carries the method's message template. */
export function grpcEndpoints(services: GrpcService[], target: string, source: { protoPath: string } | 'reflection'): ResolvedEndpoint[] {
	return services.flatMap((service) =>
		service.methods.map((m) => ({
			request: {
				name: m.name,
				protocol: 'grpc' as const,
				method: 'POST',
				url: target,
				grpc: {
					service: service.name,
					method: m.name,
					message: m.inputTemplate,
					...(source === 'reflection' ? { descriptorSource: 'reflection' } : { descriptorSource: 'proto', protoPath: source.protoPath })
				}
			},
			path: '',
			tag: service.name,
			// The method names the row; its messages and streaming say what it takes.
			summary: m.name,
			description: `${m.inputType} → ${m.outputType}${streaming(m) === 'unary' ? '' : ` · streaming: ${streaming(m)}`}`
		}))
	);
}

const ROOT_WORDS = new Set(['query', 'mutation', 'subscription']);

/** One endpoint per root field of the projection, with a query that selects the field; the
 * projection's types, compared on their own, are no endpoints. */
export function graphqlEndpoints(operations: ProjectionOperation[], url: string): ResolvedEndpoint[] {
	return operations.filter((op) => ROOT_WORDS.has(op.group ?? '')).map((op) => {
		const [root = 'query', ...rest] = op.id.split('.');
		const field = rest.join('.');
		return {
			request: {
				name: field,
				protocol: 'graphql' as const,
				method: 'POST',
				url,
				// The root kind rides along for the endpoint's label (QRY, MUT, SUB).
				graphql: { query: `${root} {\n  ${field}\n}\n`, operationType: root } as ResolvedEndpoint['request']['graphql']
			},
			path: op.id,
			tag: root,
			summary: op.summary ?? null,
			deprecated: op.deprecated === true
		};
	});
}

export function mcpEndpoints(tools: McpToolEntry[], url: string, serverName: string | undefined): ResolvedEndpoint[] {
	return tools.map((tool) => ({
		request: { name: tool.name, protocol: 'mcp' as const, method: 'POST', url, mcp: { tool: tool.name } },
		path: tool.name,
		tag: serverName ?? null,
		summary: tool.description ?? tool.title ?? null
	}));
}

/** What a probe of the provider finds; throws the command's error text. */
export async function probeProvider(
	kind: ApiProviderKind,
	url: string,
	target: string | undefined,
	args: { workspaceDir: string | null; projectId: string | null; headers?: Record<string, string>; protoPath?: string; name?: string }
): Promise<ProbedProvider> {
	const probeArgs = { headers: args.headers ?? {}, workspaceDir: args.workspaceDir, projectId: args.projectId };
	switch (kind) {
		case 'grpc': {
			const described = await grpcDescribe<{ services: GrpcService[] }>(args.protoPath ?? url, args.workspaceDir);
			return { endpoints: grpcEndpoints(described.services, target ?? '', { protoPath: url }), document: null, fromFile: true, schema: null };
		}
		case 'grpcReflection': {
			const reflected = await grpcReflect<{ services: GrpcService[] }>(url, probeArgs, null);
			// The reflection answer lists services only; the schema is asked for on its own.
			const schema = await resolveSchema({ name: args.name ?? url, location: url, kind: 'grpcReflection' }, probeArgs).catch(() => null);
			return { endpoints: grpcEndpoints(reflected.services, url, 'reflection'), document: null, fromFile: false, schema };
		}
		case 'graphql': {
			const answer = await graphqlIntrospect<{ schema: unknown; projection: { operations: ProjectionOperation[] } }>(url, probeArgs);
			return { endpoints: graphqlEndpoints(answer.projection.operations, url), document: answer.schema, fromFile: false, schema: answer.projection };
		}
		case 'mcp': {
			const answer = await mcpListTools<{ tools: { serverName?: string; tools: McpToolEntry[] }; projection?: unknown }>(url, probeArgs);
			return { endpoints: mcpEndpoints(answer.tools.tools, url, answer.tools.serverName), document: null, fromFile: false, schema: answer.projection ?? null };
		}
	}
}
