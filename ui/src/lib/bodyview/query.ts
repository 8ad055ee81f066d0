// The filter language shared by the body filter and the row-filtering views: tokens, terms and
// the AND / OR / "-" grammar, with every error placed on the text that caused it.
export type CompareOp = '>=' | '<=' | '!=' | '=' | '>' | '<' | '~';

interface Span {
	offset: number;
	length: number;
}

export type Query =
	| ({ kind: 'text'; text: string } & Span)
	| ({ kind: 'facet'; name: string; value: string } & Span)
	| ({ kind: 'path'; path: string; op?: CompareOp; value?: string } & Span)
	| ({ kind: 'not'; term: Query } & Span)
	| ({ kind: 'and'; items: Query[] } & Span)
	| ({ kind: 'or'; items: Query[] } & Span);

export interface QueryError extends Span {
	message: string;
}

export type ParseResult = { ok: true; query: Query | null } | { ok: false; error: QueryError };

type TokenKind = 'word' | 'quoted' | 'lparen' | 'rparen' | 'op' | 'neg';
interface Token extends Span {
	kind: TokenKind;
	text: string;
	/** True when the next token follows without white space. */
	joined: boolean;
}

const OPERATORS: CompareOp[] = ['>=', '<=', '!=', '=', '>', '<', '~'];
const WORD_STOP = /[\s()"'=!<>~]/;

class Fault extends Error {
	constructor(
		message: string,
		readonly offset: number,
		readonly length: number
	) {
		super(message);
	}
}

function tokenize(text: string): Token[] {
	const tokens: Token[] = [];
	let i = 0;
	const push = (kind: TokenKind, value: string, offset: number, length: number) => {
		tokens.push({ kind, text: value, offset, length, joined: false });
	};
	while (i < text.length) {
		const c = text[i]!;
		if (/\s/.test(c)) {
			i += 1;
			continue;
		}
		const start = i;
		if (c === '(' || c === ')') {
			push(c === '(' ? 'lparen' : 'rparen', c, i, 1);
			i += 1;
		} else if (c === '"' || c === "'") {
			const close = text.indexOf(c, i + 1);
			if (close < 0) throw new Fault(c === '"' ? 'unclosed double quote' : 'unclosed single quote', i, text.length - i);
			push('quoted', text.slice(i + 1, close), i, close + 1 - i);
			i = close + 1;
		} else if (c === '-' && i + 1 < text.length && !/\s/.test(text[i + 1]!) && (i === 0 || WORD_STOP.test(text[i - 1]!))) {
			push('neg', '-', i, 1);
			i += 1;
		} else if (c === '-' && (i + 1 >= text.length || /\s/.test(text[i + 1]!))) {
			throw new Fault('`-` needs a term after it', i, 1);
		} else {
			const op = OPERATORS.find((o) => text.startsWith(o, i));
			if (op) {
				push('op', op, i, op.length);
				i += op.length;
			} else if (c === '!') {
				throw new Fault('`!` is only valid as `!=` — use `-` to negate', i, 1);
			} else {
				// Quotes inside brackets belong to a path's quoted key.
				let depth = 0;
				while (i < text.length) {
					const ch = text[i]!;
					if (ch === '[') depth += 1;
					else if (ch === ']') depth = Math.max(0, depth - 1);
					else if (depth > 0 && (ch === '"' || ch === "'")) {
						const close = text.indexOf(ch, i + 1);
						i = close < 0 ? text.length : close + 1;
						continue;
					} else if (WORD_STOP.test(ch)) break;
					i += 1;
				}
				push('word', text.slice(start, i), start, i - start);
			}
		}
		if (tokens.length > 1) {
			const previous = tokens[tokens.length - 2]!;
			previous.joined = previous.offset + previous.length === start;
		}
	}
	return tokens;
}

const FACET = /^([A-Za-z][A-Za-z0-9_-]*):([\s\S]*)$/;
const isKeyword = (t: Token | undefined, word: string) => t?.kind === 'word' && t.text.toUpperCase() === word;
/** True where a term can't start: the end, a closing parenthesis or a keyword. */
const noTermAt = (t: Token | undefined) => !t || t.kind === 'rparen' || isKeyword(t, 'OR') || isKeyword(t, 'AND');
const spanOf = (first: Span, last: Span): Span => ({
	offset: first.offset,
	length: last.offset + last.length - first.offset
});

class Parser {
	i = 0;
	constructor(readonly tokens: Token[]) {}

	peek(): Token | undefined {
		return this.tokens[this.i];
	}

	expression(): Query {
		const first = this.peek();
		if (isKeyword(first, 'OR')) throw new Fault('`OR` needs an expression on both sides', first!.offset, first!.length);
		const items = [this.conjunction()];
		while (isKeyword(this.peek(), 'OR')) {
			const or = this.tokens[this.i++]!;
			if (noTermAt(this.peek())) throw new Fault('`OR` needs an expression on both sides', or.offset, or.length);
			items.push(this.conjunction());
		}
		return items.length === 1 ? items[0]! : { kind: 'or', items, ...spanOf(items[0]!, items.at(-1)!) };
	}

	conjunction(): Query {
		const first = this.peek();
		if (isKeyword(first, 'AND')) throw new Fault('`AND` needs an expression on both sides', first!.offset, first!.length);
		const items = [this.unary()];
		for (;;) {
			const next = this.peek();
			if (!next || next.kind === 'rparen' || isKeyword(next, 'OR')) break;
			if (isKeyword(next, 'AND')) {
				this.i += 1;
				if (noTermAt(this.peek())) throw new Fault('`AND` needs an expression on both sides', next.offset, next.length);
			}
			items.push(this.unary());
		}
		return items.length === 1 ? items[0]! : { kind: 'and', items, ...spanOf(items[0]!, items.at(-1)!) };
	}

	unary(): Query {
		const token = this.peek();
		if (token?.kind === 'neg') {
			this.i += 1;
			if (noTermAt(this.peek())) throw new Fault('`-` needs a term after it', token.offset, token.length);
			const term = this.unary();
			return { kind: 'not', term, ...spanOf(token, term) };
		}
		return this.primary();
	}

	primary(): Query {
		const token = this.peek();
		if (!token) {
			const last = this.tokens.at(-1);
			throw new Fault('expected a search term', last ? last.offset + last.length : 0, 0);
		}
		if (token.kind === 'lparen') {
			this.i += 1;
			const next = this.peek();
			if (next?.kind === 'rparen') throw new Fault('`()` is empty — put a term inside', token.offset, next.offset + 1 - token.offset);
			if (!next) throw new Fault('unclosed `(` — add a matching `)`', token.offset, 1);
			const inner = this.expression();
			const close = this.peek();
			if (close?.kind !== 'rparen') throw new Fault('unclosed `(` — add a matching `)`', token.offset, 1);
			this.i += 1;
			return inner;
		}
		if (token.kind === 'rparen') throw new Fault('`)` with no matching `(`', token.offset, 1);
		if (token.kind === 'op') {
			throw new Fault(`\`${token.text}\` needs a path on its left (try \`data.id ${token.text} 1\`)`, token.offset, token.length);
		}
		this.i += 1;
		if (token.kind === 'quoted') {
			if (this.peek()?.kind === 'op') {
				const op = this.peek()!;
				throw new Fault(`\`${op.text}\` needs a path on its left (try \`data.id ${op.text} 1\`)`, op.offset, op.length);
			}
			return { kind: 'text', text: token.text, offset: token.offset, length: token.length };
		}
		return this.word(token);
	}

	word(token: Token): Query {
		const facet = FACET.exec(token.text);
		if (facet) {
			const name = facet[1]!.toLowerCase();
			if (facet[2] !== '') return { kind: 'facet', name, value: facet[2]!, offset: token.offset, length: token.length };
			const next = this.peek();
			if (token.joined && next?.kind === 'quoted') {
				this.i += 1;
				return { kind: 'facet', name, value: next.text, ...spanOf(token, next) };
			}
			throw new Fault(`\`${name}:\` needs a value after the colon`, token.offset, token.length);
		}
		const next = this.peek();
		if (next?.kind === 'op') {
			this.i += 1;
			const value = this.peek();
			if (!value || (value.kind !== 'word' && value.kind !== 'quoted')) {
				throw new Fault(`expected a value after \`${next.text}\``, next.offset, next.length);
			}
			this.i += 1;
			return { kind: 'path', path: token.text, op: next.text as CompareOp, value: value.text, ...spanOf(token, value) };
		}
		if (/^[$.]/.test(token.text) || /[.[]/.test(token.text)) {
			return { kind: 'path', path: token.text, offset: token.offset, length: token.length };
		}
		return { kind: 'text', text: token.text, offset: token.offset, length: token.length };
	}
}

export function parseQuery(text: string): ParseResult {
	try {
		const tokens = tokenize(text);
		if (tokens.length === 0) return { ok: true, query: null };
		const parser = new Parser(tokens);
		const query = parser.expression();
		const rest = parser.peek();
		if (rest) {
			if (rest.kind === 'rparen') throw new Fault('`)` with no matching `(`', rest.offset, 1);
			throw new Fault(`unexpected \`${rest.text}\``, rest.offset, rest.length);
		}
		return { ok: true, query };
	} catch (error) {
		if (error instanceof Fault) return { ok: false, error: { message: error.message, offset: error.offset, length: error.length } };
		throw error;
	}
}

/** Every leaf term of a query, in text order. */
export function queryTerms(query: Query | null): Query[] {
	if (!query) return [];
	if (query.kind === 'not') return queryTerms(query.term);
	if (query.kind === 'and' || query.kind === 'or') return query.items.flatMap(queryTerms);
	return [query];
}

/** Evaluates a query with one rule per leaf kind; an empty query holds. */
export function evaluate(query: Query | null, leaf: (term: Query) => boolean): boolean {
	if (!query) return true;
	switch (query.kind) {
		case 'not':
			return !evaluate(query.term, leaf);
		case 'and':
			return query.items.every((q) => evaluate(q, leaf));
		case 'or':
			return query.items.some((q) => evaluate(q, leaf));
		default:
			return leaf(query);
	}
}

/** The caret line under a query text that marks an error's span. */
export const caretLine = (span: Span) => ' '.repeat(span.offset) + '^'.repeat(Math.max(1, span.length));
