// Which parts of some texts hold a credential or personal data, and which names stand for a
// credential, as the native rule answers: the page's masks and refusals ask it once for all the
// texts of a panel or a tool call, and keep no rule of their own.
import { credentialSpans, type CredentialSpan, type CredentialSpansAnswer } from '$lib/ipc/commands';

export type { CredentialSpan, CredentialSpansAnswer } from '$lib/ipc/commands';

/** The mark the native redactor puts where a hidden value was. */
export const HIDDEN = '•••';

/** The native rule's answer for some texts and names, looked up by text. */
export class CredentialReading {
	readonly names: ReadonlySet<string>;
	readonly #byText = new Map<string, { spans: CredentialSpan[]; masked: string; random: boolean }>();

	constructor(texts: readonly string[], answer: CredentialSpansAnswer) {
		this.names = new Set(answer.names);
		texts.forEach((text, i) => {
			const spans = answer.spans[i] ?? [];
			let masked = '';
			let at = 0;
			for (const span of spans) {
				masked += text.slice(at, span.at) + HIDDEN;
				at = span.at + span.length;
			}
			this.#byText.set(text, { spans, masked: masked + text.slice(at), random: answer.random[i] === true });
		});
	}

	/** The kinds of what the text holds, in order; none for a text the rule was not asked about. */
	kinds(text: string): string[] {
		return this.spans(text).map((span) => span.kind);
	}

	/** Where the text holds what the rule found, in the text's own indices. */
	spans(text: string): readonly CredentialSpan[] {
		return this.#byText.get(text)?.spans ?? [];
	}

	holds(text: string): boolean {
		return this.kinds(text).length > 0;
	}

	/** The text with each part the rule found as "•••"; a text it was not asked about is hidden whole. */
	masked(text: string): string {
		return this.#byText.get(text)?.masked ?? HIDDEN;
	}

	/** Whether the whole text is a word as random as a key. */
	random(text: string): boolean {
		return this.#byText.get(text)?.random ?? false;
	}
}

export type AskSpans = (texts: string[], names: string[]) => Promise<CredentialSpansAnswer>;

/** Asks the native rule about some texts and names in one call; none when there is nothing to ask. */
export async function readCredentials(texts: Iterable<string>, names: Iterable<string> = [], ask: AskSpans = credentialSpans): Promise<CredentialReading> {
	const unique = [...new Set(texts)];
	const named = [...new Set(names)];
	if (unique.length === 0 && named.length === 0) return new CredentialReading([], { spans: [], random: [], names: [] });
	return new CredentialReading(unique, await ask(unique, named));
}

/** The non-empty strings of a JSON value, to `depth` levels, and its member names. */
export function stringsAndNames(value: unknown, depth = 12): { texts: string[]; names: string[] } {
	const texts = new Set<string>();
	const names = new Set<string>();
	const visit = (node: unknown, level: number) => {
		if (level > depth) return;
		if (typeof node === 'string') {
			if (node !== '') texts.add(node);
		} else if (Array.isArray(node)) node.forEach((item) => visit(item, level + 1));
		else if (node !== null && typeof node === 'object') {
			for (const [name, child] of Object.entries(node)) {
				names.add(name);
				visit(child, level + 1);
			}
		}
	};
	visit(value, 0);
	return { texts: [...texts], names: [...names] };
}

const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_-]*$/;
const SCRUB_DEPTH = 12;

/** Whether a string under `key` is one to take out: it holds something by shape, or its name stands for a credential. */
const flagged = (reading: CredentialReading, key: string, text: string) => reading.holds(text) || (text !== '' && !/^\{\{[^{}]+\}\}$/.test(text.trim()) && reading.names.has(key));

/**
 * A JSON value with each string the reading flags replaced by a placeholder named after its
 * member (`{{api_key}}`, else `{{secret}}`); `reading` answered `stringsAndNames` of the value.
 */
export function scrubbedValue(value: unknown, reading: CredentialReading, key = '', depth = 0): unknown {
	if (depth > SCRUB_DEPTH) return value;
	if (typeof value === 'string') {
		if (!flagged(reading, key, value)) return value;
		return VARIABLE_NAME.test(key) ? `{{${key}}}` : '{{secret}}';
	}
	if (Array.isArray(value)) return value.map((item) => scrubbedValue(item, reading, key, depth + 1));
	if (value !== null && typeof value === 'object') {
		return Object.fromEntries(Object.entries(value).map(([name, child]) => [name, scrubbedValue(child, reading, name, depth + 1)]));
	}
	return value;
}

/** A body's text or, when it is JSON, its strings and member names: what scrubbing it asks the native rule. */
export function bodyQuestions(body: string): { texts: string[]; names: string[] } {
	try {
		return stringsAndNames(JSON.parse(body), SCRUB_DEPTH);
	} catch {
		return { texts: [body], names: [] };
	}
}
