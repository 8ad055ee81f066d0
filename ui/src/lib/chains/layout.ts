// The two editing shapes of a chain: the line of steps that Steps mode edits, and Arrange's layers.
import { kindLabel, randomId, type Chain, type ChainEdge, type ChainNode, type Position } from './model';

export const NODE_WIDTH = 224;
export const NODE_HEIGHT = 96;
export const LAYER_GAP = 314;
export const ROW_GAP = 144;

/** One step of Steps mode, or a split group: members with the split and merge around them. */
export interface StepGroup {
	members: string[];
	split?: string;
	merge?: string;
}

/** The chain as a line of step groups, or null when it has branches Steps cannot show. */
export function stepGroups(chain: Chain): StepGroup[] | null {
	const ids = new Set(chain.nodes.map((n) => n.id));
	if (chain.nodes.length === 0) return [];
	if (ids.size !== chain.nodes.length) return null;
	if (chain.edges.some((e) => !ids.has(e.source) || !ids.has(e.target))) return null;
	const incoming = new Map<string, ChainEdge[]>();
	const outgoing = new Map<string, ChainEdge[]>();
	for (const e of chain.edges) {
		incoming.set(e.target, [...(incoming.get(e.target) ?? []), e]);
		outgoing.set(e.source, [...(outgoing.get(e.source) ?? []), e]);
	}
	const starts = chain.nodes.filter((n) => !incoming.has(n.id));
	if (starts.length !== 1) return null;
	const type = new Map(chain.nodes.map((n) => [n.id, n.type]));
	const visited = new Set<string>();
	const groups: StepGroup[] = [];
	let current: string | undefined = starts[0]!.id;
	while (current !== undefined) {
		if (visited.has(current)) return null;
		visited.add(current);
		const out: ChainEdge[] = outgoing.get(current) ?? [];
		if (type.get(current) === 'split' && out.length > 1) {
			const members = out.map((e) => e.target);
			const exits = members.map((m) => outgoing.get(m) ?? []);
			if (members.some((m) => (incoming.get(m) ?? []).length !== 1)) return null;
			if (exits.some((x) => x.length !== 1)) return null;
			const merge = exits[0]![0]!.target;
			if (type.get(merge) !== 'merge' || exits.some((x) => x[0]!.target !== merge)) return null;
			if ((incoming.get(merge) ?? []).length !== members.length) return null;
			for (const m of [...members, merge]) {
				if (visited.has(m)) return null;
				visited.add(m);
			}
			groups.push({ members, split: current, merge });
			const after: ChainEdge[] = outgoing.get(merge) ?? [];
			if (after.length > 1) return null;
			current = after[0]?.target;
		} else {
			if (out.length > 1) return null;
			groups.push({ members: [current] });
			current = out[0]?.target;
		}
		if (current !== undefined && (incoming.get(current) ?? []).length !== 1) return null;
	}
	return visited.size === chain.nodes.length ? groups : null;
}

const entryOf = (g: StepGroup) => g.split ?? g.members[0]!;
const exitOf = (g: StepGroup) => g.merge ?? g.members[g.members.length - 1]!;

/** The edges a list of groups implies; an edge joining the same two nodes keeps its id. */
export function edgesFromGroups(groups: StepGroup[], old: ChainEdge[]): ChainEdge[] {
	const pairs: [string, string][] = [];
	groups.forEach((g, i) => {
		if (g.members.length > 1) {
			if (g.split && g.merge) for (const m of g.members) pairs.push([g.split, m], [m, g.merge]);
			else for (let k = 1; k < g.members.length; k++) pairs.push([g.members[k - 1]!, g.members[k]!]);
		}
		const next = groups[i + 1];
		if (next) pairs.push([exitOf(g), entryOf(next)]);
	});
	return pairs.map(([source, target]) => {
		const kept = old.find((e) => e.source === source && e.target === target);
		return kept ? { ...kept } : { id: randomId('e_'), source, target };
	});
}

/**
 * Puts a one-node step behind group `after` (the last group when absent, -1 for the front) and
 * rebuilds the edges from the groups. The groups are read before the node joins the chain: with
 * it the chain is no longer a line.
 */
export function addStep(chain: Chain, node: ChainNode, after?: number): void {
	const groups = stepGroups(chain);
	if (!groups) throw new Error('This chain has branches — open Graph to edit it.');
	groups.splice((after ?? groups.length - 1) + 1, 0, { members: [node.id] });
	chain.nodes.push(node);
	chain.edges = edgesFromGroups(groups, chain.edges);
}

/** Where Steps mode puts a step added at the end. */
export function nextStepPosition(nodes: ChainNode[]): Position {
	const last = nodes[nodes.length - 1]?.position;
	return last ? { x: last.x + LAYER_GAP, y: last.y } : { x: 40, y: 80 };
}

/** Layers by the longest edge path into each node, stacked and centred on 0. */
export function arrange(chain: Chain): Map<string, Position> {
	const layer = new Map(chain.nodes.map((n) => [n.id, 0]));
	const count = chain.nodes.length;
	for (let round = 0; round < count; round++) {
		let changed = false;
		for (const e of chain.edges) {
			const from = layer.get(e.source);
			const to = layer.get(e.target);
			if (from === undefined || to === undefined) continue;
			if (from + 1 > to && from + 1 <= count) {
				layer.set(e.target, from + 1);
				changed = true;
			}
		}
		if (!changed) break;
	}
	const byLayer = new Map<number, ChainNode[]>();
	for (const node of chain.nodes) {
		const l = layer.get(node.id)!;
		byLayer.set(l, [...(byLayer.get(l) ?? []), node]);
	}
	const out = new Map<string, Position>();
	for (const [l, nodes] of byLayer) {
		nodes.sort((a, b) => (a.position?.y ?? 0) - (b.position?.y ?? 0));
		const top = -((nodes.length - 1) * ROW_GAP) / 2;
		nodes.forEach((n, i) => out.set(n.id, { x: l * LAYER_GAP, y: top + i * ROW_GAP }));
	}
	return out;
}

/**
 * How a run names a node to the user, who never sees node ids: a request step by its request's
 * name, any other by its place and kind ("step 3, Assert"), numbered as Steps shows them.
 */
export function nodeName(chain: Chain, nodeId: string): string {
	const node = chain.nodes.find((n) => n.id === nodeId);
	if (!node) {
		// A run names the connections it follows by the steps at their two ends.
		const edge = chain.edges?.find((e) => e.id === nodeId);
		return edge ? `${nodeName(chain, edge.source)} → ${nodeName(chain, edge.target)}` : nodeId;
	}
	if (node.type === 'request') {
		const inline = node.request?.inline;
		const named = node.request?.name?.trim() || inline?.name?.trim() || (inline ? `${inline.method} ${inline.url}`.trim() : '');
		if (named) return named;
	}
	const at = stepGroups(chain)?.findIndex((g) => g.members.includes(nodeId) || g.split === nodeId || g.merge === nodeId) ?? -1;
	return `step ${at >= 0 ? at + 1 : chain.nodes.indexOf(node) + 1}, ${kindLabel(node.type)}`;
}
