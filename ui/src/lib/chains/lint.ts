// The editor's checks of a chain: findings per node, the idempotency warning and policy texts.
import type { Request } from '$lib/tabs/request';
import {
	errorBranch,
	placeholdersIn,
	reach,
	readVars,
	successors,
	teardownPart,
	upstreamVars,
	type Chain,
	type ChainNode
} from './model';
import { pathProblem, type PathSegment, parseDottedPath } from './path';

export interface Finding {
	level: 'error' | 'warning';
	code: string;
	message: string;
	nodeId?: string;
	var?: string;
}

/** A field of a documented response; `children` absent when the spec gives none. */
export interface DocumentedField {
	name: string;
	type: string;
	children?: DocumentedField[];
}

export interface LintInputs {
	chain: Chain;
	/** Saved requests by collection path. */
	requests: Record<string, Request[]>;
	/** The documented 2xx fields of a request node's endpoint, or null when there is none. */
	endpointFields?: (node: ChainNode, request: Request) => DocumentedField[] | null;
	envNames: string[];
	strictVariables: boolean;
}

export const LINT_DELAY_MS = 250;

const PROTOCOLS: Record<string, { label: string; chainable: boolean }> = {
	http: { label: 'HTTP', chainable: true },
	grpc: { label: 'gRPC', chainable: true },
	graphql: { label: 'GraphQL', chainable: true },
	websocket: { label: 'WebSocket', chainable: false },
	langgraph: { label: 'LangGraph', chainable: false },
	mcp: { label: 'MCP', chainable: true }
};

export const protocolOf = (request: Pick<Request, 'protocol'>) => PROTOCOLS[request.protocol ?? 'http'] ?? PROTOCOLS.http!;

const fileName = (path: string) => path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? '';

export type Lookup = { request: Request; inline: boolean } | { problem: string };

/** The request a request node sends, or why it has none. */
export function findRequest(node: ChainNode, requests: Record<string, Request[]>): Lookup {
	const ref = node.request ?? {};
	if (ref.inline) return { request: ref.inline, inline: true };
	if (!ref.collection || !ref.name) return { problem: 'Request node must reference a collection + request name (or be inline)' };
	const paths = Object.keys(requests);
	const path = paths.includes(ref.collection) ? ref.collection : paths.find((p) => fileName(p) === fileName(ref.collection!));
	if (path === undefined) return { problem: `Collection "${ref.collection}" not found in the workspace` };
	const request = requests[path]!.find((r) => r.name === ref.name);
	if (!request) return { problem: `Request "${ref.name}" not found in "${ref.collection}"` };
	return { request, inline: false };
}

/** The texts of a request that may carry `{{name}}`. */
function requestTexts(request: Request): unknown[] {
	const body = request.body as { content?: string; filePath?: string; parts?: { value?: string; filePath?: string }[] } | undefined;
	const grpc = request.grpc as { message?: unknown; messages?: unknown } | undefined;
	return [
		request.url,
		Object.values(request.query ?? {}),
		Object.values(request.headers ?? {}),
		body?.content,
		body?.filePath,
		(body?.parts ?? []).map((p) => [p.value, p.filePath]),
		request.graphql?.query,
		request.graphql?.variables,
		grpc?.message,
		grpc?.messages
	];
}

/** Nodes on a cycle that does not pass through a loop's body. */
function cycleNodes(chain: Chain): string[][] {
	const loops = new Set(chain.nodes.filter((n) => n.type === 'loop').map((n) => n.id));
	const next = new Map<string, string[]>();
	for (const e of chain.edges) {
		if (loops.has(e.source) && e.sourceHandle === 'body') continue;
		next.set(e.source, [...(next.get(e.source) ?? []), e.target]);
	}
	// Tarjan's strongly connected components; a component of two or more nodes, or a self edge, is a cycle.
	let counter = 0;
	const index = new Map<string, number>();
	const low = new Map<string, number>();
	const stack: string[] = [];
	const onStack = new Set<string>();
	const cycles: string[][] = [];
	const visit = (id: string) => {
		index.set(id, counter);
		low.set(id, counter++);
		stack.push(id);
		onStack.add(id);
		for (const to of next.get(id) ?? []) {
			if (!index.has(to)) {
				visit(to);
				low.set(id, Math.min(low.get(id)!, low.get(to)!));
			} else if (onStack.has(to)) low.set(id, Math.min(low.get(id)!, index.get(to)!));
		}
		if (low.get(id) === index.get(id)) {
			const component: string[] = [];
			let top: string;
			do {
				top = stack.pop()!;
				onStack.delete(top);
				component.unshift(top);
			} while (top !== id);
			if (component.length > 1 || (next.get(id) ?? []).includes(id)) cycles.push(component);
		}
	};
	for (const node of chain.nodes) if (!index.has(node.id)) visit(node.id);
	return cycles;
}

export function lintChain(inputs: LintInputs): Finding[] {
	const { chain } = inputs;
	if (chain.nodes.length === 0) return [{ level: 'warning', code: 'empty', message: 'Chain has no nodes' }];
	const findings: Finding[] = [];
	const ids = new Set(chain.nodes.map((n) => n.id));

	for (const edge of chain.edges) {
		for (const end of [edge.source, edge.target]) {
			if (!ids.has(end)) {
				findings.push({ level: 'error', code: 'dangling-edge', message: `Edge "${edge.id}" references unknown node "${end}"` });
			}
		}
	}

	for (const cycle of cycleNodes(chain)) {
		findings.push({
			level: 'error',
			code: 'cycle',
			nodeId: cycle[0],
			message: `${cycle.map((id) => `"${id}"`).join(' → ')} form a cycle — repeat steps with a loop node`
		});
	}

	const targets = new Set(chain.edges.map((e) => e.target));
	const entries = chain.nodes.filter((n) => !targets.has(n.id)).map((n) => n.id);
	const reached = reach(entries, successors(chain));
	const teardown = teardownPart(chain);
	for (const node of chain.nodes) {
		if (!reached.has(node.id) && !teardown.has(node.id)) {
			findings.push({ level: 'warning', code: 'unreachable', nodeId: node.id, message: `Node "${node.id}" is never reached from an entry node` });
		}
	}

	const upstream = upstreamVars(chain);
	const inErrorBranch = errorBranch(chain);
	const env = new Set(inputs.envNames);
	const level = inputs.strictVariables ? 'error' : 'warning';
	for (const node of chain.nodes) {
		const available = (name: string) =>
			name.startsWith('$') || env.has(name) || upstream.get(node.id)?.has(name) || (name === 'error' && inErrorBranch.has(node.id));
		const reported = new Set<string>();
		const check = (names: string[]) => {
			for (const name of names) {
				if (available(name) || reported.has(name)) continue;
				reported.add(name);
				findings.push({ level, code: 'unresolved-var', nodeId: node.id, var: name, message: `{{${name}}} is not produced by any upstream node or the environment` });
			}
		};
		check(readVars(node));
		if (node.type !== 'request') continue;

		const found = findRequest(node, inputs.requests);
		if ('problem' in found) {
			findings.push({ level: 'error', code: 'missing-request', nodeId: node.id, message: found.problem });
			continue;
		}
		const protocol = protocolOf(found.request);
		if (!protocol.chainable) {
			findings.push({
				level: 'error',
				code: 'not-chainable',
				nodeId: node.id,
				message: `${protocol.label} requests can't be chain steps (one response per step is required)`
			});
		}
		if (!found.inline) check(placeholdersIn(requestTexts(found.request)));

		const fields = inputs.endpointFields?.(node, found.request) ?? null;
		if (fields && fields.length > 0) {
			for (const extraction of node.extract ?? []) {
				if (extraction.from !== 'body' || !extraction.path) continue;
				if (!pathDocumented(extraction.path, fields)) {
					findings.push({
						level: 'error',
						code: 'extraction-path',
						nodeId: node.id,
						var: extraction.var,
						message: `Extraction "${extraction.var}": path "${extraction.path}" isn't in the documented response`
					});
				}
			}
		}
	}
	return findings;
}

export const hasErrors = (findings: Finding[]) => findings.some((f) => f.level === 'error');

const SCALARS = new Set(['string', 'integer', 'number', 'boolean']);
const isScalar = (type: string) => {
	const element = type.replace(/^(array of )+/i, '');
	return SCALARS.has(element) || element.startsWith('enum:');
};
const indexLike = (s: PathSegment) => s.kind === 'index' || s.kind === 'wildcard' || (s.kind === 'child' && /^[0-9]+$/.test(s.name));

/** Whether a body path names a field of a documented response. */
export function pathDocumented(path: string, fields: DocumentedField[]): boolean {
	let segments: PathSegment[];
	try {
		segments = parseDottedPath(path);
	} catch {
		return false;
	}
	let level = fields;
	for (let i = 0; i < segments.length; i++) {
		const segment = segments[i]!;
		if (indexLike(segment)) continue;
		if (segment.kind === 'descendant' || segment.kind === 'descendantAll') return true;
		const field = segment.kind === 'child' ? level.find((f) => f.name === segment.name) : undefined;
		if (!field) return false;
		if (i === segments.length - 1) return true;
		if (!field.children || field.children.length === 0) {
			const rest = segments.slice(i + 1);
			return rest.every(indexLike) || !isScalar(field.type);
		}
		level = field.children;
	}
	return true;
}

/** Every documented field path, dotted, for completion and the field's warning. */
export function documentedPaths(fields: DocumentedField[], prefix = ''): string[] {
	return fields.flatMap((f) => {
		const path = prefix ? `${prefix}.${f.name}` : f.name;
		return [path, ...documentedPaths(f.children ?? [], path)];
	});
}

/** What the extraction-path field shows under a path. */
export function extractionPathNote(path: string, fields: DocumentedField[] | null): { error?: { message: string; at: number }; warning?: string; completions: string[] } {
	if (path === '') return { completions: [] };
	const problem = pathProblem(path);
	const documented = fields ? documentedPaths(fields) : [];
	const completions = documented.filter((p) => p.startsWith(path) && p !== path).slice(0, 6);
	if (problem) return { error: { message: problem.message, at: problem.at }, completions };
	if (documented.length > 0 && !pathDocumented(path, fields!)) return { warning: "Not in the endpoint's documented 2xx response.", completions };
	return { completions };
}

export interface IdempotencyFinding {
	nodeId: string;
	method: string;
	retry: number;
	reason: 'riskyMethodWithRetryNoKey';
}

const RISKY = new Set(['POST', 'PATCH', 'DELETE']);
const KEY_HEADERS = new Set(['idempotency-key', 'x-idempotency-key']);

export function idempotencyFindings(chain: Chain, requests: Record<string, Request[]>): IdempotencyFinding[] {
	const out: IdempotencyFinding[] = [];
	for (const node of chain.nodes) {
		if (node.type !== 'request') continue;
		const retry = Number(node.ports?.retry ?? 0);
		if (!(retry > 0)) continue;
		const found = findRequest(node, requests);
		if ('problem' in found) continue;
		const method = (found.request.method ?? '').toUpperCase();
		if (!RISKY.has(method)) continue;
		if (Object.keys(found.request.headers ?? {}).some((h) => KEY_HEADERS.has(h.toLowerCase()))) continue;
		out.push({ nodeId: node.id, method, retry, reason: 'riskyMethodWithRetryNoKey' });
	}
	return out;
}

export const idempotencyCardText = (f: IdempotencyFinding) =>
	`${f.method} with retry(${f.retry}) and no Idempotency-Key header — a retried attempt could double-submit`;
export const idempotencyLintText = (f: IdempotencyFinding) => `retry(${f.retry}) with no Idempotency-Key`;

/** The inspector's sentence on what a failure of this node does. */
export function policyText(chain: Chain, node: ChainNode): string {
	if (chain.edges.some((e) => e.source === node.id && e.sourceHandle === 'error')) {
		return 'This node wires an error branch, so its failure is handled and the run carries on — whatever the policy below says.';
	}
	if (node.onError === 'continue') return 'A failure here does not stop the run; every outgoing branch is pruned and the rest of the chain carries on.';
	if (node.onError === 'abort') return 'A failure here stops the run.';
	if (chain.settings?.onError === 'continue') return 'A failure here does not stop the run — inherited from this chain\'s default.';
	if (chain.settings?.onError === 'abort') return 'A failure here stops the run — inherited from this chain\'s default.';
	return 'A failure here stops the run (the default).';
}

/** Whether the node card shows the "continue" badge. */
export const continueBadge = (chain: Chain, node: ChainNode) =>
	(node.onError ?? chain.settings?.onError) === 'continue' && !chain.edges.some((e) => e.source === node.id && e.sourceHandle === 'error');
