// The part of an OpenAPI document that describes some endpoints, with everything it refers to.
import { isPlainKey, ownProperty, plainEntries } from '$lib/json/ownKeys';

type Json = unknown;
type JsonObject = Record<string, Json>;

const METHODS = ['get', 'post', 'put', 'patch', 'delete', 'head', 'options'];
const TOP_KEYS = ['openapi', 'swagger', 'info', 'servers', 'basePath', 'host', 'schemes', 'security'];
const PATH_KEYS = ['summary', 'description', 'servers', 'parameters'];

const isObject = (value: Json): value is JsonObject =>
	typeof value === 'object' && value !== null && !Array.isArray(value);

function baseUrl(doc: JsonObject): string {
	const first = Array.isArray(doc.servers) ? doc.servers[0] : undefined;
	if (isObject(first) && typeof first.url === 'string' && /^https?:\/\//i.test(first.url))
		return first.url.replace(/\/+$/, '');
	return '{{baseUrl}}';
}

function schemeNames(security: Json, into: Set<string>) {
	if (!Array.isArray(security)) return;
	for (const requirement of security) if (isObject(requirement)) for (const name of Object.keys(requirement)) into.add(name);
}

function collectRefs(value: Json, into: string[]) {
	if (Array.isArray(value)) for (const item of value) collectRefs(item, into);
	else if (isObject(value))
		for (const [key, inner] of Object.entries(value)) {
			if (key === '$ref' && typeof inner === 'string' && inner.startsWith('#/')) into.push(inner);
			else collectRefs(inner, into);
		}
}

const pointerSteps = (ref: string) => ref.slice(2).split('/').map((step) => step.replace(/~1/g, '/').replace(/~0/g, '~'));

function resolve(doc: JsonObject, steps: string[]): { found: boolean; value?: Json } {
	let at: Json = doc;
	for (const step of steps) {
		if (!isObject(at) || !isPlainKey(step) || !Object.hasOwn(at, step)) return { found: false };
		at = at[step];
	}
	return { found: true, value: at };
}

// Objects on the way that still belong to the document are copied first, so the document is
// never written to.
function place(into: JsonObject, steps: string[], value: Json, owned: WeakSet<object>) {
	let at = into;
	for (const step of steps.slice(0, -1)) {
		const next = ownProperty(at, step);
		if (!isObject(next)) at[step] = {};
		else if (!owned.has(next)) at[step] = { ...next };
		at = at[step] as JsonObject;
		owned.add(at);
	}
	at[steps[steps.length - 1]!] = value;
}

/** `ids` holds endpoint ids: the method in upper case, one blank, the endpoint's URL. */
export function openApiSubset(doc: Json, ids: Set<string>): JsonObject | null {
	if (!isObject(doc) || !isObject(doc.paths)) return null;
	const base = baseUrl(doc);
	const tags = new Set<string>();
	const schemes = new Set<string>();
	const paths: JsonObject = {};
	for (const [path, item] of plainEntries(doc.paths)) {
		if (!isObject(item)) continue;
		const url = base + path.replace(/\{/g, '{{').replace(/\}/g, '}}');
		const copied: JsonObject = {};
		for (const method of METHODS) {
			if (!Object.hasOwn(item, method) || !ids.has(`${method.toUpperCase()} ${url}`)) continue;
			const operation = item[method];
			copied[method] = operation;
			if (!isObject(operation)) continue;
			if (Array.isArray(operation.tags)) for (const tag of operation.tags) if (typeof tag === 'string') tags.add(tag);
			schemeNames(operation.security, schemes);
		}
		if (Object.keys(copied).length === 0) continue;
		for (const key of PATH_KEYS) if (Object.hasOwn(item, key)) copied[key] = item[key];
		paths[path] = copied;
	}
	if (Object.keys(paths).length === 0) return null;
	const out: JsonObject = {};
	for (const key of TOP_KEYS) if (Object.hasOwn(doc, key)) out[key] = doc[key];
	schemeNames(doc.security, schemes);
	const tagObjects = Array.isArray(doc.tags)
		? doc.tags.filter((tag) => isObject(tag) && typeof tag.name === 'string' && tags.has(tag.name))
		: [];
	if (tagObjects.length > 0) out.tags = tagObjects;
	out.paths = paths;

	const pending: string[] = [];
	collectRefs(paths, pending);
	for (const name of schemes)
		for (const ref of [`#/components/securitySchemes/${name}`, `#/securityDefinitions/${name}`])
			if (resolve(doc, pointerSteps(ref)).found) pending.push(ref);
	const visited = new Set<string>();
	const owned = new WeakSet<object>([out, paths]);
	for (const item of Object.values(paths)) owned.add(item as object);
	while (pending.length > 0) {
		const ref = pending.shift()!;
		if (visited.has(ref)) continue;
		visited.add(ref);
		const steps = pointerSteps(ref);
		const target = resolve(doc, steps);
		if (!target.found) continue;
		place(out, steps, target.value, owned);
		const inner: string[] = [];
		collectRefs(target.value, inner);
		for (const next of inner) if (!visited.has(next)) pending.push(next);
	}
	return out;
}
