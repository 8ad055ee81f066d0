// The prerequisite planner: from one provider's spec, the create-calls an endpoint needs first,
// their order and the values that flow between them, built into a chain. Pure; nothing is sent.
import { endpointKey, type FieldDoc, type ResolvedEndpoint } from '$lib/providers/endpoints';
import type { Request } from '$lib/tabs/request';
import type { Chain, ChainEdge, ChainNode } from './model';

export const MAX_DEPTH = 6;
const MIN_SCORE = 0.5;
const EPSILON = 1e-9;
const X0 = 40;
const COLUMN = 260;
const Y0 = 80;
const ROW = 120;

export interface SavedRequestRef {
	collection: string;
	name: string;
	request: Request;
}

export interface PlanOptions {
	maxDepth?: number;
	reuse?: 'prefer' | 'never';
	savedRequests?: SavedRequestRef[];
	generateFor?: ReadonlySet<string>;
	/** Keyed by the consumer's endpoint key, a line feed and the field name. */
	overrides?: ReadonlyMap<string, ResolvedEndpoint>;
	learnedBody?: (endpoint: ResolvedEndpoint) => { contentType: string; content: string } | null;
	authFor?: (endpoint: ResolvedEndpoint) => { provider: string; sender?: string } | null;
}

export interface PlanStep {
	id: string;
	endpoint: ResolvedEndpoint;
	produces: { var: string; path: string }[];
	consumes: { field: string; var: string; location: 'body' | 'path' }[];
	reason: string;
	parallelGroup: number;
	source: 'saved' | 'generated';
	savedRef?: { collection: string; name: string };
	warnings: string[];
}

export interface PrerequisitePlan {
	steps: PlanStep[];
	unresolved: { stepId: string; field: string; location: 'body' | 'path'; reason: string }[];
	chain: Chain;
	notes: string[];
}

// ---------------------------------------------------------------- text helpers

const PLACEHOLDER = /^(?:\{\{\s*([A-Za-z0-9_$]+)\s*\}\}|\{([A-Za-z0-9_$]+)\}|:([A-Za-z0-9_$]+))$/;

/** The URL's path segments: no scheme, authority or query. */
export function pathSegments(url: string): string[] {
	const rest = url.replace(/^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/]*/, '').split('?')[0]!;
	return rest.split('/').filter(Boolean);
}

export const placeholderName = (segment: string): string | null => {
	const m = PLACEHOLDER.exec(segment);
	return m ? (m[1] ?? m[2] ?? m[3])! : null;
};

/** Segments with the base-URL variable a URL starting with "{{" begins with left out. */
function comparableSegments(url: string): string[] {
	const segments = pathSegments(url);
	return url.startsWith('{{') && segments.length > 0 && segments[0]!.startsWith('{{') ? segments.slice(1) : segments;
}

const staticSegments = (url: string) => pathSegments(url).filter((s) => placeholderName(s) === null);
const isAdmin = (url: string) => pathSegments(url).some((s) => s.toLowerCase() === 'admin');

export function words(text: string): string[] {
	return text
		.replace(/([a-z0-9])([A-Z])/g, '$1 $2')
		.replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
		.split(/[\s\-_.]+/)
		.filter(Boolean)
		.map((w) => w.toLowerCase());
}

export function singular(word: string): string {
	if (word.length <= 3) return word;
	if (word.endsWith('ies')) return `${word.slice(0, -3)}y`;
	if (/(ss|us|is)$/.test(word)) return word;
	if (/(shes|ches|xes|zes)$/.test(word)) return word.slice(0, -2);
	if (word.endsWith('s')) return word.slice(0, -1);
	return word;
}

export const fieldWords = (name: string) => words(name.replace(/Ids?$/, ''));
const segmentWords = (segment: string) => words(segment).map(singular);

const pathOf = (e: ResolvedEndpoint) => e.path || `/${pathSegments(e.request.url ?? '').join('/')}`;
const titleOf = (e: ResolvedEndpoint) => `${e.request.method} ${pathOf(e)}`;

function resourceWords(e: ResolvedEndpoint): string[] {
	const last = staticSegments(e.request.url ?? '').at(-1);
	return last === undefined ? [] : segmentWords(last);
}

function labelOf(e: ResolvedEndpoint): string {
	const w = resourceWords(e);
	if (w.length > 0) return w.join('-');
	return e.request.name || 'request';
}

function successResponse(e: ResolvedEndpoint) {
	return (e.responses ?? []).find((r) => /^(2\d\d|2xx)$/i.test(r.status) && (r.fields?.length ?? 0) > 0);
}

export function documentsId(e: ResolvedEndpoint): boolean {
	const fields = successResponse(e)?.fields ?? [];
	return fields.some((f) => f.name === 'id' || (f.name === 'data' && (f.children ?? []).some((c) => c.name === 'id')));
}

export function idPath(e: ResolvedEndpoint): string {
	const fields = successResponse(e)?.fields ?? [];
	const data = fields.find((f) => f.name === 'data');
	if (data?.children?.some((c) => c.name === 'id')) return 'data.id';
	if (fields.some((f) => f.name === 'id')) return 'id';
	const own = fields.find((f) => f.name.endsWith('Id'));
	if (own) return own.name;
	const inData = data?.children?.find((c) => c.name.endsWith('Id'));
	if (inData) return `data.${inData.name}`;
	return 'id';
}

// ---------------------------------------------------------------- references

interface Reference {
	field: string;
	location: 'body' | 'path';
	path: string[];
	isArray: boolean;
}

const REFERENCE_NAME = /(?:^|[a-z])Ids?$/;

export function bodyReferences(e: ResolvedEndpoint): Reference[] {
	const refs: Reference[] = [];
	for (const field of e.bodyDoc?.fields ?? []) {
		if (!field.required) continue;
		if (REFERENCE_NAME.test(field.name)) {
			refs.push({ field: field.name, location: 'body', path: [field.name], isArray: field.schemaType.startsWith('array of ') });
			continue;
		}
		for (const child of field.children ?? []) {
			if (child.required && REFERENCE_NAME.test(child.name)) {
				refs.push({ field: child.name, location: 'body', path: [field.name, child.name], isArray: child.schemaType.startsWith('array of ') });
			}
		}
	}
	return refs;
}

export function pathReferences(e: ResolvedEndpoint): Reference[] {
	const names: string[] = [];
	for (const segment of comparableSegments(e.request.url ?? '')) {
		const name = placeholderName(segment);
		if (name !== null && !names.includes(name)) names.push(name);
	}
	for (const p of e.parameters ?? []) if (p.location === 'path' && !names.includes(p.name)) names.push(p.name);
	return names.map((field) => ({ field, location: 'path', path: [field], isArray: false }));
}

// ---------------------------------------------------------------- producers

export function producerScore(candidate: ResolvedEndpoint, list: string[]): number {
	const segments = staticSegments(candidate.request.url ?? '').reverse().map(segmentWords);
	if (segments.length === 0 || list.length === 0) return 0;
	const weightAt = (i: number) => (i === 0 ? 1 : i === 1 ? 0.7 : 0.4);
	let sum = 0;
	for (const word of list) {
		let best = 0;
		segments.forEach((seg, i) => {
			if (seg.includes(word)) best = Math.max(best, weightAt(i));
		});
		sum += best;
	}
	let score = sum / list.length;
	if (score === 0) return 0;
	if (segments[0]!.at(-1) !== list.at(-1)) score /= 2;
	if (documentsId(candidate)) score += 0.1;
	return score;
}

export function bestProducer(candidates: readonly ResolvedEndpoint[], list: string[]): ResolvedEndpoint | null {
	let best: ResolvedEndpoint | null = null;
	let bestScore = 0;
	for (const c of candidates) {
		const score = producerScore(c, list);
		if (score < MIN_SCORE) continue;
		const tie = Math.abs(score - bestScore) <= EPSILON;
		if (best === null || score > bestScore + EPSILON || (tie && isAdmin(best.request.url) && !isAdmin(c.request.url))) {
			best = c;
			bestScore = score;
		}
	}
	return best;
}

export function parentProducer(consumer: ResolvedEndpoint, field: string, candidates: readonly ResolvedEndpoint[]): ResolvedEndpoint | null {
	const segments = pathSegments(consumer.request.url ?? '');
	const at = segments.findIndex((s) => placeholderName(s) === field);
	if (at <= 0) return null;
	const prefix = `/${segments.slice(0, at).join('/')}`;
	const fits = (c: ResolvedEndpoint) => `/${pathSegments(c.request.url ?? '').join('/')}` === prefix;
	return candidates.find((c) => fits(c) && !isAdmin(c.request.url)) ?? candidates.find(fits) ?? null;
}

// ---------------------------------------------------------------- the planner

interface Draft {
	key: string;
	endpoint: ResolvedEndpoint;
	order: number;
	producers: Draft[];
	consumes: { ref: Reference; from: Draft }[];
	refs: Reference[];
	reason: string | null;
	level: number;
	variable: string;
	renamedBy: string | null;
	source: 'saved' | 'generated';
	saved: SavedRequestRef | null;
	warnings: string[];
	id: string;
}

const refText = (ref: Reference) => (ref.location === 'body' ? ref.field : `{{${ref.field}}}`);

function camel(list: string[]): string {
	const kept = list.filter((w, i) => i === 0 || w !== list[i - 1]);
	return kept.map((w, i) => (i === 0 ? w : w.charAt(0).toUpperCase() + w.slice(1))).join('');
}

function nameProducers(producers: Draft[]): void {
	for (const p of producers) p.variable = `${camel(resourceWords(p.endpoint))}Id`;
	const groups = new Map<string, Draft[]>();
	for (const p of producers) groups.set(p.variable, [...(groups.get(p.variable) ?? []), p]);
	const taken = new Set<string>();
	for (const group of groups.values()) {
		if (group.length > 1) {
			const before = group.map((p) => staticSegments(p.endpoint.request.url ?? '').slice(0, -1).reverse());
			const depth = Math.max(...before.map((b) => b.length));
			for (let i = 0; i < depth; i++) {
				const at = before.map((b) => b[i] ?? '');
				if (at.every((s) => s === at[0])) continue;
				group.forEach((p, j) => (p.variable = `${camel([...segmentWords(at[j]!), ...resourceWords(p.endpoint)])}Id`));
				break;
			}
		}
		for (const p of group) {
			if (taken.has(p.variable)) {
				const stem = p.variable.slice(0, -2);
				let n = 2;
				while (taken.has(`${stem}${n}Id`)) n++;
				p.variable = `${stem}${n}Id`;
			}
			taken.add(p.variable);
		}
	}
}

type Fill = { kind: 'var'; name: string } | { kind: 'literal' } | { kind: 'missing' };

const WHOLE_VAR = /^\{\{\s*([^{}\s]+)\s*\}\}$/;

function fillOf(saved: Request, endpoint: ResolvedEndpoint, ref: Reference): Fill {
	if (ref.location === 'path') {
		const index = comparableSegments(endpoint.request.url ?? '').findIndex((s) => placeholderName(s) === ref.field);
		const segment = index < 0 ? undefined : comparableSegments(saved.url ?? '')[index];
		if (segment === undefined) return { kind: 'missing' };
		const name = placeholderName(segment);
		return name !== null ? { kind: 'var', name } : { kind: 'literal' };
	}
	let value: unknown;
	try {
		value = saved.body?.content ? JSON.parse(saved.body.content) : undefined;
	} catch {
		return { kind: 'missing' };
	}
	for (const key of ref.path) {
		while (Array.isArray(value)) value = value[0];
		value = value !== null && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined;
	}
	if (value === undefined || value === null) return { kind: 'missing' };
	const first = Array.isArray(value) ? value[0] : value;
	const m = typeof first === 'string' ? WHOLE_VAR.exec(first) : null;
	return m ? { kind: 'var', name: m[1]! } : { kind: 'literal' };
}

function matchesSaved(endpoint: ResolvedEndpoint, saved: Request): boolean {
	if (saved.method !== endpoint.request.method || saved.protocol === 'grpc' || endpoint.request.protocol === 'grpc') return false;
	const mine = comparableSegments(endpoint.request.url ?? '');
	const theirs = comparableSegments(saved.url ?? '');
	return mine.length === theirs.length && mine.every((s, i) => placeholderName(s) !== null || (placeholderName(theirs[i]!) === null && theirs[i] === s));
}

export function exampleOfFields(fields: readonly FieldDoc[], depth = 0): unknown {
	const out: Record<string, unknown> = {};
	for (const f of fields) out[f.name] = exampleOfField(f, depth + 1);
	return out;
}

function exampleOfField(f: FieldDoc, depth: number): unknown {
	const type = f.schemaType.toLowerCase();
	if (type.startsWith('array')) {
		const element: FieldDoc = { ...f, schemaType: f.schemaType.replace(/^array of /i, '') };
		return depth >= MAX_DEPTH ? [] : [f.children?.length ? exampleOfFields(f.children, depth) : exampleOfField(element, depth + 1)];
	}
	if (f.children?.length) return depth >= MAX_DEPTH ? {} : exampleOfFields(f.children, depth);
	if (type.startsWith('bool')) return true;
	if (type.startsWith('int') || type.startsWith('number') || type.startsWith('float') || type.startsWith('double')) return 1;
	if (type.startsWith('object')) return {};
	const name = f.name.toLowerCase();
	if (type.includes('email') || name.includes('email')) return 'user@example.com';
	if (type.includes('date-time')) return '2024-01-01T00:00:00Z';
	if (type.includes('uri') || name.includes('url')) return 'https://example.com';
	return name.endsWith('id') ? 'id-1' : 'example';
}

function setAt(target: unknown, path: string[], value: unknown): void {
	if (Array.isArray(target)) {
		for (const item of target) setAt(item, path, value);
		return;
	}
	if (target === null || typeof target !== 'object') return;
	const object = target as Record<string, unknown>;
	const [key, ...rest] = path;
	if (rest.length === 0) {
		object[key!] = value;
		return;
	}
	if (object[key!] === null || typeof object[key!] !== 'object') object[key!] = {};
	setAt(object[key!], rest, value);
}

function generatedBody(draft: Draft, options: PlanOptions): Request['body'] | undefined {
	const e = draft.endpoint;
	const learned = options.learnedBody?.(e) ?? null;
	const documented = e.bodyDoc?.fields.length ? JSON.stringify(exampleOfFields(e.bodyDoc.fields), null, 2) : null;
	const own = e.request.body;
	const text = learned?.content ?? documented;
	if (text === null || text === undefined) return own ? (JSON.parse(JSON.stringify(own)) as Request['body']) : undefined;
	const contentType = learned?.contentType || e.bodyDoc?.contentType || own?.contentType || 'application/json';
	let json: unknown;
	try {
		json = JSON.parse(text);
	} catch {
		return { contentType, content: text };
	}
	for (const { ref, from } of draft.consumes) {
		if (ref.location !== 'body') continue;
		const placeholder = `{{${from.variable}}}`;
		setAt(json, ref.path, ref.isArray ? [placeholder] : placeholder);
	}
	return { contentType, content: JSON.stringify(json, null, 2) };
}

function substitutePath(text: string, field: string, variable: string): string {
	return text
		.split('/')
		.map((segment) => (placeholderName(segment) === field ? `{{${variable}}}` : segment))
		.join('/');
}

function requestNode(draft: Draft, options: PlanOptions, position: { x: number; y: number }, isTarget: boolean): ChainNode {
	let request: ChainNode['request'];
	if (draft.saved) request = { collection: draft.saved.collection, name: draft.saved.name };
	else {
		const inline = JSON.parse(JSON.stringify(draft.endpoint.request)) as Request;
		if (options.authFor) {
			const auth = options.authFor(draft.endpoint);
			if (auth) inline.auth = { provider: auth.provider, ...(auth.sender ? { sender: auth.sender } : {}) };
			else delete inline.auth;
		}
		for (const { ref, from } of draft.consumes) {
			if (ref.location !== 'path') continue;
			inline.name = substitutePath(inline.name ?? '', ref.field, from.variable);
			inline.url = substitutePath(inline.url ?? '', ref.field, from.variable);
		}
		const body = generatedBody(draft, options);
		if (body) inline.body = body;
		else delete inline.body;
		request = { inline };
	}
	const node: ChainNode = { id: draft.id, type: 'request', position, request };
	if (!isTarget) node.extract = [{ var: draft.variable, from: 'body', path: idPath(draft.endpoint) }];
	return node;
}

export function planPrerequisites(target: ResolvedEndpoint, endpoints: readonly ResolvedEndpoint[], options: PlanOptions = {}): PrerequisitePlan {
	const cap = options.maxDepth ?? MAX_DEPTH;
	const targetKey = endpointKey(target);
	const candidates = endpoints.filter((e) => e.request.method === 'POST' && e.request.protocol !== 'grpc' && endpointKey(e) !== targetKey);
	const drafts = new Map<string, Draft>();
	const notes: string[] = [];
	const unresolved: { draft: Draft; field: string; location: 'body' | 'path'; reason: string }[] = [];

	const plan = (e: ResolvedEndpoint, depth: number, path: string[]): Draft => {
		const key = endpointKey(e);
		const known = drafts.get(key);
		if (known) return known;
		const draft: Draft = {
			key, endpoint: e, order: drafts.size, producers: [], consumes: [], refs: [], reason: null, level: 0,
			variable: '', renamedBy: null, source: 'generated', saved: null, warnings: [], id: ''
		};
		drafts.set(key, draft);
		const along = [...path, key];
		const others = candidates.filter((c) => endpointKey(c) !== key);
		const decide = (ref: Reference, producer: ResolvedEndpoint | null, none: string) => {
			draft.refs.push(ref);
			const fail = (reason: string) => {
				unresolved.push({ draft, field: ref.field, location: ref.location, reason });
				notes.push(`${labelOf(e)} needs ${ref.field} — ${reason}`);
			};
			if (!producer) return fail(none);
			if (depth >= cap) return fail(`producer depth cap (${cap}) reached`);
			if (along.includes(endpointKey(producer))) return fail(`would loop back through ${titleOf(producer)}`);
			notes.push(`${labelOf(e)} needs ${refText(ref)} → ${titleOf(producer)}`);
			const p = plan(producer, depth + 1, along);
			draft.consumes.push({ ref, from: p });
			if (!draft.producers.includes(p)) draft.producers.push(p);
			p.reason ??= `creates the ${labelOf(p.endpoint)} that ${labelOf(e)} needs (${ref.field})`;
		};
		for (const ref of bodyReferences(e)) {
			const producer = options.overrides?.get(`${key}\n${ref.field}`) ?? bestProducer(others, fieldWords(ref.field));
			decide(ref, producer, `no POST endpoint creates a "${fieldWords(ref.field).join(' ')}" resource`);
		}
		for (const ref of pathReferences(e)) {
			const producer =
				options.overrides?.get(`${key}\n${ref.field}`) ?? parentProducer(e, ref.field, others) ?? bestProducer(others, fieldWords(ref.field));
			decide(ref, producer, `no POST endpoint creates the parent resource for {{${ref.field}}}`);
		}
		return draft;
	};

	const root = plan(target, 0, []);
	root.reason = `the target: ${titleOf(target)}`;

	const levelOf = (d: Draft, seen = new Set<Draft>()): number => {
		if (d.producers.length === 0 || seen.has(d)) return 0;
		seen.add(d);
		return 1 + Math.max(...d.producers.map((p) => levelOf(p, seen)));
	};
	const all = [...drafts.values()];
	for (const d of all) if (d !== root) d.level = levelOf(d);
	root.level = all.length > 1 ? Math.max(...all.filter((d) => d !== root).map((d) => d.level)) + 1 : 0;
	const ordered = [...all].sort((a, b) => a.level - b.level || a.order - b.order);
	ordered.forEach((d, i) => (d.id = `s${i + 1}`));
	const producers = ordered.filter((d) => all.some((c) => c.producers.includes(d)));
	nameProducers(producers);

	const saved = options.savedRequests ?? [];
	if (options.reuse !== 'never' && saved.length > 0) {
		for (const draft of ordered) {
			if (options.generateFor?.has(draft.key)) continue;
			let best: SavedRequestRef | null = null;
			let bestFilled = -1;
			for (const s of saved) {
				if (!matchesSaved(draft.endpoint, s.request)) continue;
				const filled = draft.refs.filter((ref) => fillOf(s.request, draft.endpoint, ref).kind === 'var').length;
				if (filled >= bestFilled) {
					best = s;
					bestFilled = filled;
				}
			}
			if (!best) continue;
			draft.source = 'saved';
			draft.saved = best;
			notes.push(`${labelOf(draft.endpoint)} reuses saved request "${best.name}" (${best.collection})`);
			for (const { ref, from } of draft.consumes) {
				const fill = fillOf(best.request, draft.endpoint, ref);
				const warn = (text: string) => {
					draft.warnings.push(text);
					notes.push(text);
				};
				if (fill.kind === 'literal') {
					warn(`saved request "${best.name}" hard-codes ${refText(ref)} — the chain's value won't flow; make it {{${ref.field}}} or use a generated step`);
				} else if (fill.kind === 'missing') {
					warn(`saved request "${best.name}" doesn't set ${refText(ref)} — the chain's value won't flow; add it as {{${ref.field}}} or use a generated step`);
				} else if (fill.name !== from.variable) {
					const other = producers.find((p) => p !== from && p.variable === fill.name);
					if (other) {
						warn(
							`saved request "${best.name}" expects {{${fill.name}}} for ${refText(ref)}, but that name is already the ${labelOf(other.endpoint)} id — the chain produces {{${from.variable}}}; rename one of them`
						);
					} else if (from.renamedBy !== null && from.renamedBy !== best.name) {
						warn(
							`saved request "${best.name}" expects {{${fill.name}}} for ${refText(ref)}, but another saved request already named that value {{${from.variable}}}; make it {{${from.variable}}}`
						);
					} else {
						notes.push(`${labelOf(from.endpoint)} produces {{${fill.name}}} instead of {{${from.variable}}} — the name saved request "${best.name}" already uses`);
						from.variable = fill.name;
						from.renamedBy = best.name;
					}
				}
			}
		}
	}

	const steps: PlanStep[] = ordered.map((d) => ({
		id: d.id,
		endpoint: d.endpoint,
		produces: d === root ? [] : [{ var: d.variable, path: idPath(d.endpoint) }],
		consumes: d.consumes.map(({ ref, from }) => ({ field: ref.field, var: from.variable, location: ref.location })),
		reason: d.reason ?? '',
		parallelGroup: d.level,
		source: d.source,
		...(d.saved ? { savedRef: { collection: d.saved.collection, name: d.saved.name } } : {}),
		warnings: d.warnings
	}));

	const nodes: ChainNode[] = [];
	const edges: ChainEdge[] = [];
	const edge = (source: string, target: string) => edges.push({ id: `e${edges.length + 1}`, source, target });
	let column = 0;
	let previous: string | null = null;
	let fanouts = 0;
	const levels = [...new Set(ordered.map((d) => d.level))];
	for (const level of levels) {
		const group = ordered.filter((d) => d.level === level);
		const x = () => X0 + COLUMN * column;
		if (group.length === 1) {
			const d = group[0]!;
			nodes.push(requestNode(d, options, { x: x(), y: Y0 }, d === root));
			if (previous) edge(previous, d.id);
			previous = d.id;
			column++;
			continue;
		}
		fanouts++;
		const split = `split${fanouts}`;
		nodes.push({ id: split, type: 'split', position: { x: x(), y: Y0 } });
		if (previous) edge(previous, split);
		column++;
		group.forEach((d, i) => {
			nodes.push(requestNode(d, options, { x: x(), y: Y0 + ROW * i }, d === root));
			edge(split, d.id);
		});
		column++;
		const merge = `merge${fanouts}`;
		nodes.push({ id: merge, type: 'merge', position: { x: x(), y: Y0 } });
		for (const d of group) edge(d.id, merge);
		previous = merge;
		column++;
	}

	return {
		steps,
		unresolved: unresolved.map((u) => ({ stepId: u.draft.id, field: u.field, location: u.location, reason: u.reason })),
		chain: { formatVersion: 3, name: `${labelOf(target)}-prerequisites`, nodes, edges },
		notes
	};
}
