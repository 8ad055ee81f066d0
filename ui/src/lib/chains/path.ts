// The dotted body path, parsed the way the engine parses it, so that the editor can point at a
// mistake while it is typed. Positions count characters (code points), not UTF-16 units.

export type PathSegment =
	| { kind: 'child'; name: string }
	| { kind: 'index'; index: bigint }
	| { kind: 'wildcard' }
	| { kind: 'descendant'; name: string }
	| { kind: 'descendantAll' };

export class PathError extends Error {
	constructor(
		message: string,
		readonly at: number
	) {
		super(message);
		this.name = 'PathError';
	}
}

const SLASH =
	"`/` is not part of a dotted path — an XPath expression must start with `/` (try `/order/line`), or quote the key if it really contains a slash (`['a/b']`)";
const MAX_INDEX = (1n << 64n) - 1n;
const isDelimiter = (c: string) => c === '.' || c === '[' || c === ']';

/** Parses a dotted path; throws `PathError` with the engine's message and position. */
export function parseDottedPath(text: string): PathSegment[] {
	const chars = [...text];
	const segments: PathSegment[] = [];
	let i = 0;

	const readName = (): string => {
		const start = i;
		while (i < chars.length && !isDelimiter(chars[i]!)) i++;
		const name = chars.slice(start, i).join('');
		const slash = name.indexOf('/');
		if (slash >= 0) throw new PathError(SLASH, start + [...name.slice(0, slash)].length);
		return name;
	};

	if (chars[0] === '$') i = 1;
	if (i < chars.length && !isDelimiter(chars[i]!)) {
		const name = readName();
		segments.push(name === '*' ? { kind: 'wildcard' } : { kind: 'child', name });
	}
	while (i < chars.length) {
		const c = chars[i]!;
		if (c === '[') {
			const open = i;
			const close = chars.indexOf(']', open + 1);
			if (close < 0) throw new PathError('unclosed `[` — add a matching `]`', open);
			const content = chars.slice(open + 1, close).join('').trim();
			segments.push(bracket(content, open));
			i = close + 1;
		} else if (c === '.') {
			const descent = chars[i + 1] === '.';
			i += descent ? 2 : 1;
			if (chars[i] === '[') continue;
			const name = readName();
			if (name === '') {
				const message = descent ? '`..` needs a field name after it (try `..id`)' : '`.` needs a field name after it';
				throw new PathError(message, Math.min(i, chars.length - 1));
			}
			if (descent) segments.push(name === '*' ? { kind: 'descendantAll' } : { kind: 'descendant', name });
			else segments.push(name === '*' ? { kind: 'wildcard' } : { kind: 'child', name });
		} else {
			throw new PathError(`unexpected \`${c}\` in a path`, i);
		}
	}
	if (segments.length === 0) throw new PathError('empty path', 0);
	return segments;
}

function bracket(content: string, at: number): PathSegment {
	if (content === '*') return { kind: 'wildcard' };
	if (content === '') throw new PathError('`[]` needs a number, `*`, or a quoted key', at);
	if (/^-?[0-9]*$/.test(content)) {
		if (content.startsWith('-')) throw new PathError("negative indexes aren't supported — count from the start", at);
		const index = BigInt(content);
		if (index > MAX_INDEX) throw new PathError(`\`[${content}]\` is too large to be an index`, at);
		return { kind: 'index', index };
	}
	const quote = content[0];
	if ([...content].length >= 2 && (quote === "'" || quote === '"') && content.endsWith(quote)) {
		return { kind: 'child', name: content.slice(1, -1) };
	}
	throw new PathError(`\`[${content}]\` must be a number, \`*\`, or a quoted key`, at);
}

/** The parse message of a path, or null when it parses. */
export function pathProblem(text: string): PathError | null {
	try {
		parseDottedPath(text);
		return null;
	} catch (error) {
		if (error instanceof PathError) return error;
		throw error;
	}
}
