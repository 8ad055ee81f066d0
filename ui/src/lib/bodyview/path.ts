// Paths into a JSON body ("data.items[*].id", "..name") and selecting the values they reach.
export type PathSegment =
	| { kind: 'key'; key: string }
	| { kind: 'index'; index: number }
	| { kind: 'any' }
	| { kind: 'descendant'; key: string | null };

export type PathResult = { ok: true; segments: PathSegment[] } | { ok: false; message: string };

export const MAX_SELECTED = 20_000;

const NAME = /^[\p{L}\p{N}_$-]+/u;

export function parsePath(text: string): PathResult {
	let rest = text.startsWith('$') ? text.slice(1) : text;
	if (rest === '' ) return { ok: false, message: 'empty path' };
	const segments: PathSegment[] = [];
	const fail = (message: string): PathResult => ({ ok: false, message });
	const first = rest.startsWith('*') ? '*' : NAME.exec(rest)?.[0];
	if (first !== undefined && !text.startsWith('$')) {
		segments.push(first === '*' ? { kind: 'any' } : { kind: 'key', key: first });
		rest = rest.slice(first.length);
	}
	while (rest !== '') {
		if (rest.startsWith('..')) {
			rest = rest.slice(2);
			const name = rest.startsWith('*') ? '*' : NAME.exec(rest)?.[0];
			if (name === undefined) return fail('`..` needs a field name after it (try `..id`)');
			segments.push({ kind: 'descendant', key: name === '*' ? null : name });
			rest = rest.slice(name.length);
		} else if (rest.startsWith('.')) {
			rest = rest.slice(1);
			const name = rest.startsWith('*') ? '*' : NAME.exec(rest)?.[0];
			if (name === undefined) return fail('`.` needs a field name after it');
			segments.push(name === '*' ? { kind: 'any' } : { kind: 'key', key: name });
			rest = rest.slice(name.length);
		} else if (rest.startsWith('[')) {
			const quote = rest[1];
			if (quote === '"' || quote === "'") {
				const close = rest.indexOf(quote, 2);
				if (close < 0 || rest[close + 1] !== ']') return fail('unclosed `[` — add a matching `]`');
				segments.push({ kind: 'key', key: rest.slice(2, close) });
				rest = rest.slice(close + 2);
				continue;
			}
			const close = rest.indexOf(']');
			if (close < 0) return fail('unclosed `[` — add a matching `]`');
			const inner = rest.slice(1, close).trim();
			if (inner === '*') segments.push({ kind: 'any' });
			else if (/^-\d+$/.test(inner)) return fail("negative indexes aren't supported — count from the start");
			else if (/^\d+$/.test(inner)) segments.push({ kind: 'index', index: Number(inner) });
			else if (inner === '') return fail('`[]` needs a number, `*`, or a quoted key');
			else return fail(`\`[${inner}]\` must be a number, \`*\`, or a quoted key`);
			rest = rest.slice(close + 1);
		} else {
			return fail(`unexpected \`${rest[0]}\` in a path`);
		}
	}
	return { ok: true, segments };
}

export type JsonPath = (string | number)[];

/** One location in a document, as a key that compares equal for the same place. */
export const pathKey = (path: JsonPath) => JSON.stringify(path);

interface Located {
	path: JsonPath;
	value: unknown;
}

function children(node: Located): Located[] {
	const { value, path } = node;
	if (Array.isArray(value)) return value.map((v, i) => ({ path: [...path, i], value: v }));
	if (value !== null && typeof value === 'object') {
		return Object.entries(value).map(([k, v]) => ({ path: [...path, k], value: v }));
	}
	return [];
}

function descendants(node: Located, out: Located[], limit: number): void {
	for (const child of children(node)) {
		if (out.length >= limit) return;
		out.push(child);
		descendants(child, out, limit);
	}
}

/** The values a path reaches, with their locations, at most `MAX_SELECTED` of them. */
export function selectPath(root: unknown, segments: PathSegment[], limit = MAX_SELECTED): Located[] {
	let current: Located[] = [{ path: [], value: root }];
	for (const segment of segments) {
		const next: Located[] = [];
		for (const node of current) {
			if (next.length >= limit) break;
			const { value, path } = node;
			if (segment.kind === 'key') {
				if (value !== null && typeof value === 'object' && !Array.isArray(value) && Object.hasOwn(value, segment.key)) {
					next.push({ path: [...path, segment.key], value: (value as Record<string, unknown>)[segment.key] });
				}
			} else if (segment.kind === 'index') {
				if (Array.isArray(value) && segment.index < value.length) {
					next.push({ path: [...path, segment.index], value: value[segment.index] });
				}
			} else if (segment.kind === 'any') {
				next.push(...children(node));
			} else {
				const all: Located[] = [];
				descendants(node, all, segment.key === null ? limit - next.length : Number.MAX_SAFE_INTEGER);
				for (const d of all) {
					if (segment.key === null || d.path.at(-1) === segment.key) next.push(d);
				}
			}
		}
		current = next.slice(0, limit);
	}
	return current;
}
