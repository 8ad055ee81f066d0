// Spotting secret-looking strings in documents the page saves, in texts it hands to agents and
// in values it turns into variables.
export type SecretKind =
	| 'awsAccessKey'
	| 'githubToken'
	| 'slackToken'
	| 'stripeKey'
	| 'genericJwt'
	| 'email'
	| 'ssnLike'
	| 'highEntropyNearSensitiveKey'
	| 'creditCardLike';

export const KIND_LABELS: Record<SecretKind, string> = {
	awsAccessKey: 'AWS access key',
	githubToken: 'GitHub token',
	slackToken: 'Slack token',
	stripeKey: 'Stripe key',
	genericJwt: 'JWT',
	email: 'Email address',
	ssnLike: 'SSN-like number',
	highEntropyNearSensitiveKey: 'High-entropy value near a sensitive field name',
	creditCardLike: 'Credit-card-like number'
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
export const MAX_MASK_LENGTH = 1_024_000;
export const DEFAULT_SKIP: ReadonlySet<string> = new Set(['secretRef', 'secretRefs']);

const TOKEN_SOURCES: [SecretKind, string][] = [
	['awsAccessKey', String.raw`\bAKIA[A-Z0-9]{16}\b`],
	['githubToken', String.raw`\bgh[pousr]_[A-Za-z0-9]{36,}\b`],
	['slackToken', String.raw`\bxox[baprs]-[A-Za-z0-9-]{10,}\b`],
	['stripeKey', String.raw`\bsk_(?:live|test)_[A-Za-z0-9]{16,}\b`],
	['genericJwt', String.raw`\bey[A-Za-z0-9_-]{10,}\.ey[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b`]
];
const PATTERNS: [SecretKind, RegExp][] = [
	...TOKEN_SOURCES.map(([kind, source]): [SecretKind, RegExp] => [kind, new RegExp(source)]),
	['email', /\b[\w.+-]+@[\w-]+\.[\w.-]+\b/],
	['ssnLike', /\b\d{3}-\d{2}-\d{4}\b/]
];
const CARD = /\b(?:\d[ -]?){13,19}\b/g;
const SENSITIVE_KEY = /secret|password|passwd|token|apikey|api_key|credential/i;
const ENTROPY_MIN_LENGTH = 12;
const ENTROPY_THRESHOLD = 3.5;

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

/** Shannon entropy in bits per character. */
export function entropy(text: string): number {
	const counts = new Map<string, number>();
	for (const ch of text) counts.set(ch, (counts.get(ch) ?? 0) + 1);
	let sum = 0;
	for (const count of counts.values()) {
		const p = count / text.length;
		sum -= p * Math.log2(p);
	}
	return sum;
}

export function luhn(digits: string): boolean {
	let sum = 0;
	for (let i = 0; i < digits.length; i++) {
		let d = Number(digits[digits.length - 1 - i]);
		if (i % 2 === 1) {
			d *= 2;
			if (d > 9) d -= 9;
		}
		sum += d;
	}
	return sum % 10 === 0;
}

export function scanValue(fieldPath: string, keyName: string, value: string): Finding[] {
	if (!value || value.length > MAX_VALUE_LENGTH) return [];
	const found: [SecretKind, string][] = [];
	for (const [kind, pattern] of PATTERNS) {
		const match = pattern.exec(value);
		if (match) found.push([kind, match[0]]);
	}
	if (found.length === 0 && SENSITIVE_KEY.test(keyName) && value.length >= ENTROPY_MIN_LENGTH && entropy(value) > ENTROPY_THRESHOLD) {
		found.push(['highEntropyNearSensitiveKey', value]);
	}
	for (const match of value.matchAll(CARD)) {
		const digits = match[0].replace(/[ -]/g, '');
		if (digits.length >= 13 && digits.length <= 19 && luhn(digits)) found.push(['creditCardLike', digits]);
	}
	return found.map(([kind, text]) => ({ kind, fieldPath, preview: maskPreview(text), fingerprint: fingerprintOf(fieldPath, kind), match: text }));
}

export function scanDocument(document: unknown, skip: ReadonlySet<string> = DEFAULT_SKIP): Finding[] {
	const findings: Finding[] = [];
	const visit = (node: unknown, depth: number, path: string, key: string) => {
		if (depth > MAX_DEPTH) return;
		if (typeof node === 'string') {
			for (const f of scanValue(path, key, node)) if (findings.length < MAX_FINDINGS) findings.push(f);
		} else if (Array.isArray(node)) {
			node.forEach((item, i) => visit(item, depth + 1, `${path}[${i}]`, key));
		} else if (node !== null && typeof node === 'object') {
			for (const [name, child] of Object.entries(node)) {
				if (!skip.has(name)) visit(child, depth + 1, path ? `${path}.${name}` : name, name);
			}
		}
	};
	visit(document, 0, '', '');
	return findings;
}

const MASKED = '«masked»';
const SECRET_MEMBER =
	/("(?:(?:access|refresh|id)[_-]?token|token|secret|client[_-]?secret|password|api[_-]?key|authorization|session[_-]?id)")(\s*:\s*)"(?:[^"\\]|\\.)*"/gi;
const TOKENS_ANYWHERE = new RegExp(TOKEN_SOURCES.map(([, s]) => s).join('|'), 'g');
const AUTH_SCHEME = /\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]{8,}/g;

/** A free text with its secret-looking parts replaced, for handing to agents. */
export function maskText(text: string): string {
	if (!text || text.length > MAX_MASK_LENGTH) return text;
	return text
		.replace(SECRET_MEMBER, `$1$2"${MASKED}"`)
		.replace(TOKENS_ANYWHERE, MASKED)
		.replace(AUTH_SCHEME, `$1 ${MASKED}`);
}

const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_-]*$/;

/** A JSON value with secret-looking strings replaced by variable placeholders. */
export function scrubValue(value: unknown, keyName: string, depth = 0): unknown {
	if (depth > MAX_DEPTH) return value;
	if (typeof value === 'string') {
		if (scanValue(keyName || 'value', keyName, value).length === 0) return value;
		return VARIABLE_NAME.test(keyName) ? `{{${keyName}}}` : '{{secret}}';
	}
	if (Array.isArray(value)) return value.map((item) => scrubValue(item, keyName, depth + 1));
	if (value !== null && typeof value === 'object') {
		return Object.fromEntries(Object.entries(value).map(([name, child]) => [name, scrubValue(child, name, depth + 1)]));
	}
	return value;
}
