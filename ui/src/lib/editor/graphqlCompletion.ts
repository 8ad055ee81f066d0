// Completion of GraphQL queries from an introspected schema (the `schema` of graphql_introspect),
// and the editor's cache of the schemas it introspected.

export interface TypeRef {
	display: string;
	named: string;
	nonNull?: boolean;
	list?: boolean;
}

export interface InputValue {
	name: string;
	description?: string | null;
	type: TypeRef;
	defaultValue?: string | null;
}

export interface Field {
	name: string;
	description?: string | null;
	deprecated?: boolean;
	deprecationReason?: string | null;
	args?: InputValue[];
	type: TypeRef;
}

export interface SchemaType {
	name: string;
	kind: string;
	description?: string | null;
	fields?: Field[];
	inputFields?: InputValue[];
}

export interface GraphqlSchema {
	queryType: string | null;
	mutationType: string | null;
	subscriptionType: string | null;
	types: SchemaType[];
}

export type CompletionKind = 'field' | 'argument' | 'type';

export interface CompletionItem {
	label: string;
	kind: CompletionKind;
	detail: string;
	documentation: string;
	insertText: string;
	deprecated: boolean;
}

export interface Completion {
	items: CompletionItem[];
	/** Offsets of the text the chosen item replaces: the name being typed at the cursor. */
	replace: { from: number; to: number };
}

const NAME = /[_A-Za-z0-9]/;
const isName = (c: string | undefined) => c !== undefined && NAME.test(c);

/** What one open brace or parenthesis stands for while walking the text before the cursor. */
type Frame =
	| { kind: 'selection'; type: string | null }
	| { kind: 'arguments'; name: string | null; field: Field | null }
	| { kind: 'other' };

function typeNamed(schema: GraphqlSchema, name: string | null): SchemaType | undefined {
	return name === null ? undefined : schema.types.find((t) => t.name === name);
}

function rootFor(schema: GraphqlSchema, keyword: string | null): string | null {
	if (keyword === 'mutation') return schema.mutationType;
	if (keyword === 'subscription') return schema.subscriptionType;
	return schema.queryType;
}

/** Strings and comments leave no names behind: their text is blanked, offsets kept. */
function blankLiterals(text: string): string {
	let out = '';
	let i = 0;
	while (i < text.length) {
		const c = text[i];
		if (c === '#') {
			while (i < text.length && text[i] !== '\n') (out += ' '), i++;
		} else if (text.startsWith('"""', i)) {
			const end = text.indexOf('"""', i + 3);
			const stop = end < 0 ? text.length : end + 3;
			out += ' '.repeat(stop - i);
			i = stop;
		} else if (c === '"') {
			let j = i + 1;
			while (j < text.length && text[j] !== '"' && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
			const stop = Math.min(text.length, j + 1);
			out += ' '.repeat(stop - i);
			i = stop;
		} else {
			out += c;
			i++;
		}
	}
	return out;
}

/** Where the cursor stands: the innermost open selection set or argument list. */
function frameAt(schema: GraphqlSchema, before: string): Frame | null {
	const stack: Frame[] = [];
	let lastName: string | null = null;
	let operation: string | null = null;
	let afterOn = false;
	let fragmentOn: string | null = null;
	let i = 0;
	while (i < before.length) {
		const c = before[i];
		if (isName(c) && !(i > 0 && before[i - 1] === '$')) {
			let j = i;
			while (j < before.length && isName(before[j])) j++;
			const word = before.slice(i, j);
			if (stack.length === 0 && ['query', 'mutation', 'subscription'].includes(word)) operation = word;
			if (word === 'fragment' && stack.length === 0) operation = 'fragment';
			if (afterOn) {
				fragmentOn = word;
				afterOn = false;
			} else if (word === 'on') afterOn = true;
			lastName = word;
			i = j;
			continue;
		}
		if (c === '$') {
			// a variable's name is no field
			let j = i + 1;
			while (j < before.length && isName(before[j])) j++;
			i = j;
			continue;
		}
		if (c === '{') {
			const top = stack[stack.length - 1];
			let type: string | null = null;
			if (stack.length === 0) {
				type = operation === 'fragment' ? fragmentOn : rootFor(schema, operation);
			} else if (fragmentOn !== null && lastName === fragmentOn) {
				type = fragmentOn; // an inline fragment: ... on T {
			} else if (top?.kind === 'selection') {
				const field = typeNamed(schema, top.type)?.fields?.find((f) => f.name === lastName);
				type = field?.type.named ?? null;
			}
			// A brace inside arguments opens an input object: a selection of no known type.
			stack.push({ kind: 'selection', type });
			fragmentOn = null;
			lastName = null;
		} else if (c === '(') {
			const top = stack[stack.length - 1];
			const field =
				top?.kind === 'selection' ? (typeNamed(schema, top.type)?.fields?.find((f) => f.name === lastName) ?? null) : null;
			stack.push({ kind: 'arguments', name: lastName, field });
			lastName = null;
		} else if (c === '}' || c === ')') {
			const closed = stack.pop();
			// After an argument list the field's name still names what a brace opens.
			lastName = closed?.kind === 'arguments' ? closed.name : null;
			if (stack.length === 0 && c === '}') operation = null;
		} else if (c === '[') {
			stack.push({ kind: 'other' });
		} else if (c === ']') {
			stack.pop();
		}
		i++;
	}
	return stack[stack.length - 1] ?? null;
}

function describe(description: string | null | undefined, reason: string | null | undefined): string {
	const parts = [description ?? '', reason ? `Deprecated: ${reason}` : ''].filter((p) => p !== '');
	return parts.join('\n\n');
}

/** Deprecated items last, each group in the schema's order. */
function deprecatedLast(items: CompletionItem[]): CompletionItem[] {
	return [...items.filter((i) => !i.deprecated), ...items.filter((i) => i.deprecated)];
}

export function graphqlCompletion(schema: GraphqlSchema | null, text: string, offset: number): Completion {
	const at = Math.max(0, Math.min(offset, text.length));
	let from = at;
	while (from > 0 && isName(text[from - 1])) from--;
	let to = at;
	while (to < text.length && isName(text[to])) to++;
	const replace = { from, to };
	if (schema === null) return { items: [], replace };
	const before = blankLiterals(text.slice(0, from));
	const frame = frameAt(schema, before);
	if (frame === null) return { items: [], replace };
	if (frame.kind === 'arguments') {
		// An argument's value, after its colon, takes no names from the schema.
		if (frame.field === null || /:\s*$/.test(before)) return { items: [], replace };
		const items = (frame.field.args ?? []).map<CompletionItem>((a) => ({
			label: a.name,
			kind: 'argument',
			detail: a.type.display,
			documentation: a.description ?? '',
			insertText: `${a.name}: `,
			deprecated: false
		}));
		return { items, replace };
	}
	if (frame.kind !== 'selection') return { items: [], replace };
	const type = typeNamed(schema, frame.type);
	const items = (type?.fields ?? []).map<CompletionItem>((f) => ({
		label: f.name,
		kind: 'field',
		detail: f.type.display,
		documentation: describe(f.description, f.deprecationReason),
		insertText: f.name,
		deprecated: f.deprecated === true
	}));
	return { items: deprecatedLast(items), replace };
}

/** The schemas of the last four URLs introspected, the most recent first. */
export class GraphqlSchemaCache {
	static readonly size = 4;
	#entries: { url: string; schema: GraphqlSchema }[] = [];

	put(url: string, schema: GraphqlSchema): void {
		this.#entries = [{ url, schema }, ...this.#entries.filter((e) => e.url !== url)].slice(0, GraphqlSchemaCache.size);
	}

	get(url: string): GraphqlSchema | null {
		return this.#entries.find((e) => e.url === url)?.schema ?? null;
	}

	get urls(): string[] {
		return this.#entries.map((e) => e.url);
	}
}

/** The schemas the GraphQL editor introspected, and the one its current URL completes from. */
export const graphqlSchemas = new GraphqlSchemaCache();
let completing: GraphqlSchema | null = null;

export function setGraphqlCompletionSchema(schema: GraphqlSchema | null): void {
	completing = schema;
}

type Monaco = typeof import('./editorModule');

/** Suggestions in "graphql" from the marked schema; none while no schema is marked. */
export function registerGraphqlCompletion(monaco: Monaco): void {
	const { languages } = monaco;
	languages.registerCompletionItemProvider('graphql', {
		triggerCharacters: ['{', '(', ' ', '\n', '$', ':'],
		provideCompletionItems(model, position) {
			const answer = graphqlCompletion(completing, model.getValue(), model.getOffsetAt(position));
			const start = model.getPositionAt(answer.replace.from);
			const end = model.getPositionAt(answer.replace.to);
			const range = new monaco.Range(start.lineNumber, start.column, end.lineNumber, end.column);
			const kinds = languages.CompletionItemKind;
			return {
				suggestions: answer.items.map((item) => ({
					label: item.label,
					kind: item.kind === 'field' ? kinds.Field : item.kind === 'argument' ? kinds.Property : kinds.Class,
					detail: item.detail,
					documentation: item.documentation,
					insertText: item.insertText || item.label,
					sortText: `${item.deprecated ? '1' : '0'}${item.label}`,
					tags: item.deprecated ? [languages.CompletionItemTag.Deprecated] : [],
					range
				}))
			};
		}
	});
}
