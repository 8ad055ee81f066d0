// Which gRPC methods stream, learned by describing each request's .proto once per page.
import { grpcDescribe } from '$lib/ipc/commands';
import type { Request } from '$lib/tabs/request';
import { chains } from './chains.svelte';

interface Described {
	services?: { name: string; methods?: { name: string; clientStreaming?: boolean; serverStreaming?: boolean }[] }[];
}

const described = $state<Record<string, Described | null>>({});
const asked = new Set<string>();

const isAbsolute = (path: string) => path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path);

function protoPathOf(request: Request): string | null {
	const path = (request.grpc as { protoPath?: unknown } | undefined)?.protoPath;
	if (typeof path !== 'string' || path === '') return null;
	if (isAbsolute(path) || !chains.folder) return path;
	return `${chains.folder.replace(/[\\/]+$/, '')}/${path}`;
}

/** "streaming" for a gRPC request whose method streams either way; null otherwise or while unknown. */
export function streamingMark(request: Request): 'streaming' | null {
	const path = protoPathOf(request);
	if (path === null) return null;
	if (!asked.has(path)) {
		asked.add(path);
		grpcDescribe<Described>(path, chains.folder ?? null).then(
			(d) => (described[path] = d),
			() => (described[path] = null)
		);
	}
	const grpc = request.grpc as { service?: string; method?: string } | undefined;
	for (const service of described[path]?.services ?? []) {
		if (service.name !== grpc?.service) continue;
		for (const method of service.methods ?? []) {
			if (method.name === grpc?.method && (method.clientStreaming || method.serverStreaming)) return 'streaming';
		}
	}
	return null;
}
