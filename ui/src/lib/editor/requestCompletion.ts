// What the request text editor offers from the spec of the tab's endpoints: parameter names with
// their types, and the JSON body fields of the block's endpoint.
import type { FieldDoc, ResolvedEndpoint } from '$lib/providers/endpoints';

export interface SpecParameter {
	name: string;
	location: string;
	type: string;
	description: string | null;
}

/** Every parameter of the endpoints, the first one of each name kept. */
export function specParameters(resolved: ResolvedEndpoint[]): SpecParameter[] {
	const out = new Map<string, SpecParameter>();
	for (const e of resolved) {
		for (const p of e.parameters ?? []) {
			if (!out.has(p.name)) out.set(p.name, { name: p.name, location: p.location, type: p.schemaType || 'string', description: p.description ?? null });
		}
	}
	return [...out.values()];
}

export interface BodyField {
	/** The dotted path, shown as the label. */
	path: string;
	name: string;
	type: string;
	description: string | null;
}

function flatten(fields: FieldDoc[], prefix: string, out: BodyField[]): void {
	for (const f of fields) {
		const path = prefix ? `${prefix}.${f.name}` : f.name;
		out.push({ path, name: f.name, type: f.schemaType, description: f.description ?? null });
		flatten(f.children ?? [], path, out);
	}
}

/** The JSON request-body fields of the endpoint whose request has the block's name. */
export function bodyFields(resolved: ResolvedEndpoint[], blockName: string): BodyField[] {
	const endpoint = resolved.find((e) => e.request.name === blockName);
	const doc = endpoint?.bodyDoc;
	if (!doc || !doc.contentType.toLowerCase().includes('json')) return [];
	const out: BodyField[] = [];
	flatten(doc.fields, '', out);
	return out;
}

/**
 * The name of the block whose body holds the 0-based line, or null when the line is in a block's
 * name, request line or headers. A body starts after the first empty line below the request line.
 */
export function bodyBlockAt(text: string, line: number): string | null {
	const lines = text.split('\n');
	let start = line;
	while (start > 0 && !lines[start]!.startsWith('###')) start--;
	const named = lines[start]?.startsWith('###') ?? false;
	let i = start + (named ? 1 : 0);
	while (i < lines.length && lines[i]!.trim() === '') i++;
	const requestLine = lines[i]?.trim() ?? '';
	if (i >= line) return null;
	for (i++; i < lines.length && lines[i]!.trim() !== ''; i++) if (i >= line) return null;
	if (i >= line) return null;
	return named ? lines[start]!.replace(/^#+/, '').trim() : requestLine;
}
