// The findings of the secret scan that runs when a document is saved: which strings of it hold a
// credential or personal data, as the native credential rule reads them.
import { readCredentials, type AskSpans } from './credentials';
import { credentialSpans } from '$lib/ipc/commands';

export type SecretKind =
	| 'authScheme'
	| 'genericJwt'
	| 'awsAccessKey'
	| 'githubToken'
	| 'gitlabToken'
	| 'slackToken'
	| 'stripeKey'
	| 'openaiKey'
	| 'googleKey'
	| 'urlPassword'
	| 'privateKey'
	| 'email'
	| 'ssnLike'
	| 'creditCardLike'
	| 'highEntropyNearSensitiveKey';

export const KIND_LABELS: Record<SecretKind, string> = {
	authScheme: 'Credential after an auth scheme',
	genericJwt: 'JWT',
	awsAccessKey: 'AWS access key',
	githubToken: 'GitHub token',
	gitlabToken: 'GitLab token',
	slackToken: 'Slack token',
	stripeKey: 'Stripe key',
	openaiKey: 'OpenAI key',
	googleKey: 'Google API key',
	urlPassword: 'Password in a URL',
	privateKey: 'Private key',
	email: 'Email address',
	ssnLike: 'SSN-like number',
	creditCardLike: 'Credit-card-like number',
	highEntropyNearSensitiveKey: 'High-entropy value near a sensitive field name'
};

export interface Finding {
	kind: SecretKind;
	fieldPath: string;
	preview: string;
	/** Same field path and kind give the same fingerprint in every document. */
	fingerprint: string;
	/** The matched text, kept only in memory so an allowance can be tied to this value. */
	match: string;
}

export const MAX_VALUE_LENGTH = 64_000;
export const MAX_DEPTH = 12;
export const MAX_FINDINGS = 50;
export const DEFAULT_SKIP: ReadonlySet<string> = new Set(['secretRef', 'secretRefs']);

/** The 53-bit cyrb53 hash with seed 0, over UTF-16 code units. */
export function cyrb53(text: string, seed = 0): number {
	let h1 = 0xdeadbeef ^ seed;
	let h2 = 0x41c6ce57 ^ seed;
	for (let i = 0; i < text.length; i++) {
		const ch = text.charCodeAt(i);
		h1 = Math.imul(h1 ^ ch, 2654435761);
		h2 = Math.imul(h2 ^ ch, 1597334677);
	}
	h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507);
	h1 ^= Math.imul(h2 ^ (h2 >>> 13), 3266489909);
	h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507);
	h2 ^= Math.imul(h1 ^ (h1 >>> 13), 3266489909);
	return 4294967296 * (2097151 & h2) + (h1 >>> 0);
}

export const fingerprintOf = (fieldPath: string, kind: SecretKind) => cyrb53(`${fieldPath}::${kind}`).toString(36);

export function maskPreview(text: string): string {
	if (text.length <= 10) return '•'.repeat(text.length);
	return `${text.slice(0, 4)}${'•'.repeat(Math.min(text.length - 8, 20))}${text.slice(-4)}`;
}

interface Leaf {
	path: string;
	key: string;
	value: string;
}

/** The strings of a document a scan reads, with their paths and member names, skipping the secret names. */
function leaves(document: unknown, skip: ReadonlySet<string>): Leaf[] {
	const found: Leaf[] = [];
	const visit = (node: unknown, depth: number, path: string, key: string) => {
		if (depth > MAX_DEPTH) return;
		if (typeof node === 'string') {
			if (node !== '' && node.length <= MAX_VALUE_LENGTH) found.push({ path, key, value: node });
		} else if (Array.isArray(node)) {
			node.forEach((item, i) => visit(item, depth + 1, `${path}[${i}]`, key));
		} else if (node !== null && typeof node === 'object') {
			for (const [name, child] of Object.entries(node)) {
				if (!skip.has(name)) visit(child, depth + 1, path ? `${path}.${name}` : name, name);
			}
		}
	};
	visit(document, 0, '', '');
	return found;
}

/**
 * The possible secrets of a document: each part of a string the native rule finds, and a string
 * as random as a key under a name that stands for a credential; the strings are read at the call,
 * in one question to the native rule.
 */
export async function scanDocument(document: unknown, skip: ReadonlySet<string> = DEFAULT_SKIP, ask: AskSpans = credentialSpans): Promise<Finding[]> {
	const found = leaves(document, skip);
	if (found.length === 0) return [];
	const reading = await readCredentials(
		found.map((l) => l.value),
		found.map((l) => l.key).filter((k) => k !== ''),
		ask
	);
	const findings: Finding[] = [];
	const add = (kind: SecretKind, fieldPath: string, match: string) => {
		if (findings.length < MAX_FINDINGS) findings.push({ kind, fieldPath, preview: maskPreview(match), fingerprint: fingerprintOf(fieldPath, kind), match });
	};
	for (const { path, key, value } of found) {
		const spans = reading.spans(value);
		for (const span of spans) {
			const match = value.slice(span.at, span.at + span.length);
			// A card number is told by its digits, however it was grouped.
			add(span.kind as SecretKind, path, span.kind === 'creditCardLike' ? match.replace(/[ -]/g, '') : match);
		}
		if (spans.length === 0 && reading.names.has(key) && reading.random(value)) add('highEntropyNearSensitiveKey', path, value);
	}
	return findings;
}
