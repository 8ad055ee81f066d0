// "Use as a chain extraction": a body path of a response becomes an extraction of a chain's request
// step that sends the same request, or the first step of a new chain.
import { errorText } from '$lib/app/toast';
import type { Request } from '$lib/tabs/request';
import type { ChainStore } from './chains.svelte';
import { findRequest } from './lint';
import { CHAIN_FORMAT_VERSION, newNode, normaliseChain, type Chain, type ChainNode } from './model';

export interface CaptureTarget {
	chain: string;
	nodeId: string;
}

/** The variable name for a path: its last dotted segment, made unique among the node's extractions. */
export function captureVarName(path: string, node: ChainNode | null): string {
	const base = path.split('.').filter(Boolean).pop()?.replace(/\[.*$/, '') || 'value';
	const taken = new Set((node?.extract ?? []).map((e) => e.var));
	if (!taken.has(base)) return base;
	for (let n = 2; ; n++) if (!taken.has(`${base}${n}`)) return `${base}${n}`;
}

const sameCall = (a: Pick<Request, 'method' | 'url'>, b: Pick<Request, 'method' | 'url'>) =>
	a.method.toUpperCase() === b.method.toUpperCase() && a.url === b.url;

/** Request steps of the listed chains that send the same method and URL. */
export function captureTargets(store: ChainStore, request: Request, requests: Record<string, Request[]>): CaptureTarget[] {
	return store.chains.flatMap((chain) =>
		chain.nodes
			.filter((n) => n.type === 'request')
			.filter((n) => {
				const found = findRequest(n, requests);
				return 'request' in found && sameCall(found.request, request);
			})
			.map((n) => ({ chain: chain.name, nodeId: n.id }))
	);
}

export type CaptureNotice = { ok: true; text: string } | { ok: false; text: string };

/** Adds the extraction to the target step, or creates a chain around the request; answers the notice. */
export async function captureExtraction(
	store: ChainStore,
	target: CaptureTarget | null,
	request: Request,
	path: string,
	varName?: string
): Promise<CaptureNotice> {
	if (target) {
		const listed = store.find(target.chain);
		const chain = listed ? normaliseChain($state.snapshot(listed) as Chain) : null;
		const node = chain?.nodes.find((n) => n.id === target.nodeId);
		if (!chain || !node) return { ok: false, text: 'Could not save the chain: that step is no longer in the chain' };
		const name = varName || captureVarName(path, node);
		node.extract = [...(node.extract ?? []), { var: name, from: 'body', path }];
		try {
			await store.save(chain, chain.name);
			if (store.selectedName === chain.name && !store.dirty) store.select(chain.name);
			return { ok: true, text: `Added {{${name}}} to "${chain.name}"` };
		} catch (error) {
			return { ok: false, text: `Could not save the chain: ${errorText(error)}` };
		}
	}
	const node = newNode('request', { x: 120, y: 120 });
	const name = varName || captureVarName(path, null);
	node.request = { inline: $state.snapshot(request) as Request };
	node.extract = [{ var: name, from: 'body', path }];
	const chain: Chain = {
		formatVersion: CHAIN_FORMAT_VERSION,
		name: store.freshName(`${request.name || request.method} chain`),
		nodes: [node],
		edges: []
	};
	try {
		await store.save(chain);
		return { ok: true, text: `Created "${chain.name}" with {{${name}}}` };
	} catch (error) {
		return { ok: false, text: `Could not create the chain: ${errorText(error)}` };
	}
}
