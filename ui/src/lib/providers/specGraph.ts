// The API Graph of one provider: its endpoints grouped by tag, and edges from each endpoint to the
// component schemas its operation refers to, and from each schema to the schemas it refers to.
import { endpointKey, endpointTitle, groupEndpoints, methodLabel, type ResolvedEndpoint } from './endpoints';

export interface GraphEndpoint {
	id: string;
	method: string;
	path: string;
	title: string;
}

export interface SpecGraph {
	groups: { tag: string; endpoints: GraphEndpoint[] }[];
	/** Schema names in the order they were first reached. */
	schemas: string[];
	edges: { from: string; to: string }[];
}

/** Past this many schemas the graph stops following references, so a huge spec still draws. */
export const MAX_SCHEMAS = 400;

export const endpointNodeId = (id: string) => `endpoint:${id}`;
export const schemaNodeId = (name: string) => `schema:${name}`;

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

const unescapePointer = (segment: string) => {
	let text = segment;
	try {
		text = decodeURIComponent(segment);
	} catch {
		// kept as written
	}
	return text.replace(/~1/g, '/').replace(/~0/g, '~');
};

/** The value a local reference ("#/a/b") points at in the document, or undefined. */
function resolvePointer(document: unknown, ref: string): unknown {
	if (!ref.startsWith('#/')) return undefined;
	let at: unknown = document;
	for (const segment of ref.slice(2).split('/').map(unescapePointer)) {
		if (Array.isArray(at)) at = at[Number(segment)];
		else if (isObject(at) && Object.hasOwn(at, segment)) at = at[segment];
		else return undefined;
	}
	return at;
}

/** The schema name of a component-schema reference (OpenAPI 3 or 2), else null. */
function schemaName(ref: string): string | null {
	const match = /^#\/(?:components\/schemas|definitions)\/([^/]+)$/.exec(ref);
	return match ? unescapePointer(match[1]!) : null;
}

/**
 * The schemas a value refers to. References to other components (responses, request bodies,
 * parameters …) are followed, once each; schemas themselves are not entered.
 */
function schemaRefs(document: unknown, value: unknown): string[] {
	const found = new Set<string>();
	const followed = new Set<string>();
	const stack: unknown[] = [value];
	while (stack.length > 0) {
		const at = stack.pop();
		if (Array.isArray(at)) {
			stack.push(...at);
			continue;
		}
		if (!isObject(at)) continue;
		const ref = at.$ref;
		if (typeof ref === 'string') {
			const name = schemaName(ref);
			if (name !== null) found.add(name);
			else if (!followed.has(ref)) {
				followed.add(ref);
				stack.push(resolvePointer(document, ref));
			}
		}
		for (const [key, child] of Object.entries(at)) if (key !== '$ref') stack.push(child);
	}
	return [...found];
}

function schemaOf(document: unknown, name: string): unknown {
	const segment = name.replace(/~/g, '~0').replace(/\//g, '~1');
	return resolvePointer(document, `#/components/schemas/${segment}`) ?? resolvePointer(document, `#/definitions/${segment}`);
}

function operationOf(document: unknown, e: ResolvedEndpoint): unknown[] {
	const paths = isObject(document) ? document.paths : undefined;
	const item = isObject(paths) ? paths[e.path] : undefined;
	if (!isObject(item)) return [];
	const operation = item[e.request.method.toLowerCase()];
	return [operation, item.parameters];
}

export function specGraph(endpoints: ResolvedEndpoint[], document: unknown): SpecGraph {
	const groups = groupEndpoints(endpoints, 'tag').map((g) => ({
		tag: g.name,
		endpoints: g.endpoints.map((e) => ({ id: endpointKey(e), method: methodLabel(e), path: e.path, title: endpointTitle(e) }))
	}));
	const schemas: string[] = [];
	const known = new Set<string>();
	const edges: SpecGraph['edges'] = [];
	const reach = (name: string) => {
		if (known.has(name) || known.size >= MAX_SCHEMAS) return known.has(name);
		known.add(name);
		schemas.push(name);
		return true;
	};
	for (const e of endpoints) {
		for (const name of schemaRefs(document, operationOf(document, e)))
			if (reach(name)) edges.push({ from: endpointNodeId(endpointKey(e)), to: schemaNodeId(name) });
	}
	// Each schema's own references, breadth first; a cycle ends where a schema is already known.
	for (let i = 0; i < schemas.length; i++) {
		const from = schemas[i]!;
		for (const name of schemaRefs(document, schemaOf(document, from)))
			if (reach(name)) edges.push({ from: schemaNodeId(from), to: schemaNodeId(name) });
	}
	return { groups, schemas, edges };
}
