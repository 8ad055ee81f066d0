// The arguments a streaming session takes from its request, as a send would give them.
import { collections } from '$lib/collections/collections.svelte';
import { environments } from '$lib/env/environments.svelte';
import { projects } from '$lib/projects/projects.svelte';
import type { Request } from '$lib/tabs/request';

export function sessionArgs(req: Request) {
	return {
		// Required by the open commands: a request saved without headers sends none.
		headers: req.headers ?? {},
		envVariables: { ...environments.activeVariables },
		authProvider: req.auth?.inline ? null : req.auth?.provider || null,
		authInline: req.auth?.inline ?? null,
		workspaceDir: collections.dir,
		projectId: projects.activeId,
		settings: req.settings ?? null
	};
}

/** How a gRPC method streams, as its description tells. */
export interface StreamKind {
	clientStreaming?: boolean;
	serverStreaming?: boolean;
}

/**
 * The `grpc_stream_open` arguments of a request's gRPC block: the one message for methods the
 * client does not stream, the block's messages for those it does.
 */
export function grpcStreamArgs(req: Request, kind: StreamKind) {
	const grpc = req.grpc ?? {};
	const text = (key: string) => (typeof grpc[key] === 'string' ? (grpc[key] as string) : '');
	const messages = Array.isArray(grpc.messages) ? grpc.messages.filter((m): m is string => typeof m === 'string') : [];
	const message = text('message');
	return {
		target: req.url,
		service: text('service'),
		method: text('method'),
		...(!kind.clientStreaming && message !== '' ? { message } : {}),
		messages: kind.clientStreaming ? messages : [],
		// Required; blank means no .proto file.
		protoPath: text('protoPath'),
		descriptorSource: text('descriptorSource') || null,
		descriptorSetPath: text('descriptorSetPath') || null,
		...sessionArgs(req)
	};
}

/** A stream only the client sends on has said everything once it is open. */
export const halfClosesAtOnce = (kind: StreamKind) => !!kind.clientStreaming && !kind.serverStreaming;
