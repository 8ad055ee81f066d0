// Chain documents as the page edits them: node kinds, their defaults, handles and variables.
import type { Request } from '$lib/tabs/request';

export const CHAIN_FORMAT_VERSION = 3;

export type TextMap = Record<string, string>;

export interface Position {
	x: number;
	y: number;
}

export interface Mapping {
	var: string;
	from: string;
}

export interface NodePorts {
	inputEnabled?: boolean;
	inputs?: Mapping[];
	outputEnabled?: boolean;
	outputs?: Mapping[];
	retry?: number;
	[key: string]: unknown;
}

export interface Extraction {
	var: string;
	from: 'body' | 'header' | 'status';
	path?: string;
}

export interface Assertion {
	source: string;
	path?: string;
	op: string;
	expected?: string;
}

export interface RequestRef {
	collection?: string;
	name?: string;
	inline?: Request;
}

export interface RouterRule {
	expr: string;
	port: string;
	label?: string;
}

export interface ChainNode {
	id: string;
	type: string;
	position?: Position;
	request?: RequestRef;
	extract?: Extraction[];
	assertions?: Assertion[];
	config?: TextMap;
	script?: string;
	utility?: { fn: string; var: string; args?: TextMap };
	fields?: { var: string; value: string }[];
	rules?: RouterRule[];
	ports?: NodePorts;
	onError?: 'abort' | 'continue';
	region?: string;
	[key: string]: unknown;
}

export interface ChainEdge {
	id: string;
	source: string;
	target: string;
	sourceHandle?: string | null;
	[key: string]: unknown;
}

export interface ChainSettings {
	timeoutMs?: number;
	onError?: 'abort' | 'continue';
	teardownTimeoutMs?: number;
}

export interface Chain {
	formatVersion: number;
	name: string;
	nodes: ChainNode[];
	edges: ChainEdge[];
	settings?: ChainSettings;
	[key: string]: unknown;
}

export type PaletteGroup = 'io' | 'data' | 'flow' | 'logic';

export const GROUP_LABELS: Record<PaletteGroup, string> = {
	io: 'Requests',
	data: 'Data & values',
	flow: 'Control flow',
	logic: 'Logic & tests'
};

export interface PaletteEntry {
	kind: string;
	label: string;
	group: PaletteGroup;
	hint: string;
	description: string;
	produces: string;
}

const entry = (kind: string, label: string, group: PaletteGroup, hint: string, description: string, produces: string) => ({
	kind,
	label,
	group,
	hint,
	description,
	produces
});

export const PALETTE: PaletteEntry[] = [
	entry('request', 'Request', 'io', 'Send an HTTP/gRPC call, capture the response',
		'Sends a saved or inline request with the run’s variables filled in.', 'Its extractions, and the response for asserts'),
	entry('input', 'Input value', 'data', 'Set a constant (or templated) value',
		'Binds a fixed text, or one built from other {{variables}}.', 'One variable'),
	entry('environment', 'Read environment', 'data', 'Copy an environment variable in',
		'Copies a variable of the active environment into the run.', 'One variable'),
	entry('math', 'Math', 'data', 'Evaluate an arithmetic expression',
		'Computes + − × ÷, powers and functions over numbers and {{variables}}.', 'One variable'),
	entry('transform', 'Transform', 'data', 'Reshape a string / JSON value',
		'Trims, changes case, measures, encodes or picks a path out of a JSON text.', 'One variable'),
	entry('generator', 'Generator', 'data', 'uuid · random · timestamp · sequence',
		'Makes a fresh value each time it runs.', 'One variable'),
	entry('set', 'Set fields', 'data', 'Set several variables at once',
		'Binds a list of variables in order; later fields may use earlier ones.', 'One variable per field'),
	entry('aggregate', 'Aggregate', 'data', 'Collect a value across a loop into a list',
		'Appends a variable’s value to a JSON list on each pass.', 'A JSON list'),
	entry('script', 'Script', 'logic', 'Run JavaScript over the variables',
		'Runs JavaScript, sandboxed, with the run’s variables.', 'The keys it returns, or its result variable'),
	entry('assert', 'Assert', 'logic', 'Validate a response — pass / fail',
		'Checks the last response against a list of assertions.', 'Nothing; takes the pass or fail branch'),
	entry('condition', 'Condition', 'flow', 'Branch true / false on an expression',
		'Tests an expression and takes the true or the false branch.', 'Nothing; takes one branch'),
	entry('router', 'Router', 'flow', 'Take the first matching branch',
		'Tests its rules in order and takes the first that matches.', 'Nothing; takes one branch'),
	entry('loop', 'Loop', 'flow', 'Repeat a body N times or per list item',
		'Runs its body branch a number of times or once per list item, then its done branch.', 'The item and index variables'),
	entry('split', 'Split', 'flow', 'Fan out: run every outgoing branch',
		'Starts every outgoing branch.', 'Nothing'),
	entry('merge', 'Merge', 'flow', 'Join: wait for incoming branches',
		'Waits for the branches that reach it before going on.', 'Nothing'),
	entry('delay', 'Delay', 'flow', 'Pause for N milliseconds',
		'Waits a number of milliseconds.', 'Nothing')
];

export const kindLabel = (kind: string) => PALETTE.find((p) => p.kind === kind)?.label ?? kind;

const ID_CHARS = '0123456789abcdefghijklmnopqrstuvwxyz';

/** A prefix and 7 random characters of 0-9a-z. */
export function randomId(prefix: string): string {
	const bytes = crypto.getRandomValues(new Uint8Array(7));
	return prefix + Array.from(bytes, (b) => ID_CHARS[b % ID_CHARS.length]).join('');
}

export const SCRIPT_STUB = [
	'async function run(vars, ctx) {',
	'  // Return an object → its keys become variables,',
	'  // or return one value → bound to the result variable.',
	'  return {};',
	'}'
].join('\n');

function defaultsOf(kind: string): Partial<ChainNode> {
	switch (kind) {
		case 'request':
			return { request: {}, extract: [] };
		case 'input':
			return { config: { var: 'value', value: '' } };
		case 'environment':
			return { config: { key: 'baseUrl', var: 'baseUrl' } };
		case 'math':
			return { config: { var: 'result', expr: '1 + 1' } };
		case 'transform':
			return { config: { var: 'result', op: 'trim', expr: '' } };
		case 'generator':
			return { utility: { fn: 'uuid', var: 'value', args: {} } };
		case 'set':
			return { fields: [{ var: 'value', value: '' }] };
		case 'aggregate':
			return { config: { fromVar: '', intoVar: 'items' } };
		case 'script':
			return { config: { var: 'result' }, script: SCRIPT_STUB };
		case 'assert':
			return { assertions: [{ source: 'status', op: 'eq', expected: '200' }] };
		case 'condition':
			return { config: { expr: '{{value}} != ""' } };
		case 'router':
			return { config: {}, rules: [{ expr: '', port: randomId('p_'), label: 'default' }] };
		case 'loop':
			return { config: { mode: 'count', count: '3', indexVar: 'index' } };
		case 'delay':
			return { config: { ms: '500' } };
		default:
			return {};
	}
}

export function newNode(kind: string, position: Position): ChainNode {
	return { id: randomId('n_'), type: kind, position, ...defaultsOf(kind) };
}

/** A deep copy whose `nodes` and `edges` are lists. */
export function normaliseChain(chain: Partial<Chain> & { name?: string }): Chain {
	const copy = structuredClone(chain) as Chain;
	copy.nodes = Array.isArray(copy.nodes) ? copy.nodes : [];
	copy.edges = Array.isArray(copy.edges) ? copy.edges : [];
	return copy;
}

export interface Handle {
	id: string | null;
	label: string;
}

/** The output handles of a node, without the "error" handle every node has. */
export function outputHandles(node: ChainNode): Handle[] {
	switch (node.type) {
		case 'condition':
			return [{ id: 'true', label: 'true' }, { id: 'false', label: 'false' }];
		case 'loop':
			return [{ id: 'body', label: 'body' }, { id: 'done', label: 'done' }];
		case 'assert':
			return [{ id: 'pass', label: 'pass' }, { id: 'fail', label: 'fail' }];
		case 'router':
			return (node.rules ?? []).map((r) => ({ id: r.port, label: r.label || r.port }));
		default:
			return [{ id: null, label: '' }];
	}
}

const nonEmpty = (names: (string | undefined)[]) => names.filter((n): n is string => !!n);

/** The variables a node binds. */
export function producedVars(node: ChainNode): string[] {
	const outputs = node.ports?.outputs ?? [];
	if (outputs.length > 0) return nonEmpty(outputs.map((m) => m.var));
	const config = node.config ?? {};
	switch (node.type) {
		case 'request':
			return nonEmpty((node.extract ?? []).map((e) => e.var));
		case 'generator':
			return nonEmpty([node.utility?.var]);
		case 'input':
		case 'environment':
		case 'math':
		case 'transform':
		case 'script':
			return nonEmpty([config.var]);
		case 'set':
			return nonEmpty((node.fields ?? []).map((f) => f.var));
		case 'aggregate':
			return nonEmpty([config.intoVar]);
		case 'loop':
			return nonEmpty([config.itemVar, config.indexVar]);
		default:
			return [];
	}
}

const SKIPPED_KEYS = new Set(['id', 'type', 'position', 'ports', 'extract']);
const PLACEHOLDER = /\{\{\s*([A-Za-z_$][^{}\s]*)\s*\}\}/g;

/** Every `{{name}}` written in a value, in first-seen order. */
export function placeholdersIn(value: unknown, into: string[] = []): string[] {
	if (typeof value === 'string') {
		for (const match of value.matchAll(PLACEHOLDER)) if (!into.includes(match[1]!)) into.push(match[1]!);
	} else if (Array.isArray(value)) {
		for (const item of value) placeholdersIn(item, into);
	} else if (value !== null && typeof value === 'object') {
		for (const item of Object.values(value)) placeholdersIn(item, into);
	}
	return into;
}

/** The variables a node reads that it does not bind itself. */
export function readVars(node: ChainNode): string[] {
	const found: string[] = [];
	for (const [key, value] of Object.entries(node)) if (!SKIPPED_KEYS.has(key)) placeholdersIn(value, found);
	const own = new Set(producedVars(node));
	return found.filter((name) => !own.has(name));
}

/** Map of node id → the ids of the nodes an edge leads to. */
export function successors(chain: Chain): Map<string, string[]> {
	const next = new Map<string, string[]>();
	for (const edge of chain.edges) {
		const list = next.get(edge.source) ?? [];
		list.push(edge.target);
		next.set(edge.source, list);
	}
	return next;
}

/** The ids reachable from `starts` over edges, the starts included. */
export function reach(starts: Iterable<string>, next: Map<string, string[]>): Set<string> {
	const seen = new Set<string>();
	const stack = [...starts];
	while (stack.length > 0) {
		const id = stack.pop()!;
		if (seen.has(id)) continue;
		seen.add(id);
		stack.push(...(next.get(id) ?? []));
	}
	return seen;
}

/** For each node, the variables produced by every node from which an edge path leads to it. */
export function upstreamVars(chain: Chain): Map<string, Set<string>> {
	const prev = new Map<string, string[]>();
	for (const edge of chain.edges) {
		const list = prev.get(edge.target) ?? [];
		list.push(edge.source);
		prev.set(edge.target, list);
	}
	const byId = new Map(chain.nodes.map((n) => [n.id, n]));
	const out = new Map<string, Set<string>>();
	for (const node of chain.nodes) {
		const ancestors = reach(prev.get(node.id) ?? [], prev);
		const vars = new Set<string>();
		for (const id of ancestors) for (const v of producedVars(byId.get(id) ?? { id, type: '' })) vars.add(v);
		out.set(node.id, vars);
	}
	return out;
}

/** The nodes marked teardown and all they reach, except nodes that sit only in a loop's body. */
export function teardownPart(chain: Chain): Set<string> {
	const marked = chain.nodes.filter((n) => n.region === 'teardown').map((n) => n.id);
	const next = successors(chain);
	const part = reach(marked, next);
	const loops = chain.nodes.filter((n) => n.type === 'loop' && part.has(n.id));
	for (const loop of loops) {
		const out = chain.edges.filter((e) => e.source === loop.id);
		const body = reach(out.filter((e) => e.sourceHandle === 'body').map((e) => e.target), next);
		const done = reach(out.filter((e) => e.sourceHandle !== 'body').map((e) => e.target), next);
		for (const id of body) if (!done.has(id) && !marked.includes(id)) part.delete(id);
	}
	return part;
}

/** The nodes inside an error branch: those reached from the target of an edge leaving an "error" handle. */
export function errorBranch(chain: Chain): Set<string> {
	return reach(
		chain.edges.filter((e) => e.sourceHandle === 'error').map((e) => e.target),
		successors(chain)
	);
}
