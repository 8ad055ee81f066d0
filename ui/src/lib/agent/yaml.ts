// A JSON value as a block-style YAML document: keys in their JSON order, no line folding.

const RESERVED = /^(?:true|false|yes|no|on|off|null|y|n|~)$/i;
const PLAIN = /^[A-Za-z_/$][A-Za-z0-9_ ./$(){}@+-]*$/;
const NUMBER_LIKE = /^[-+]?(?:\d[\d_]*(?:\.\d*)?|\.\d+)(?:e[-+]?\d+)?$|^0x|^0o|^\.(?:inf|nan)$/i;

function scalar(text: string): string {
	if (text !== '' && PLAIN.test(text) && !RESERVED.test(text) && !NUMBER_LIKE.test(text) && !text.endsWith(' ') && !text.includes(': ') && !text.includes(' #')) {
		return text;
	}
	return JSON.stringify(text);
}

const key = (k: string) => scalar(k);

function inline(value: unknown): string | null {
	if (value === null || value === undefined) return 'null';
	if (typeof value === 'string') return scalar(value);
	if (typeof value === 'number') return Number.isFinite(value) ? String(value) : 'null';
	if (typeof value === 'boolean') return String(value);
	if (Array.isArray(value)) return value.length === 0 ? '[]' : null;
	if (typeof value === 'object') return Object.keys(value as object).length === 0 ? '{}' : null;
	return 'null';
}

function lines(value: unknown, indent: string, out: string[]): void {
	if (Array.isArray(value)) {
		for (const item of value) {
			const simple = inline(item);
			if (simple !== null) out.push(`${indent}- ${simple}`);
			else {
				const nested: string[] = [];
				lines(item, `${indent}  `, nested);
				// The first line of the item goes after the dash.
				out.push(`${indent}- ${nested[0]!.slice(indent.length + 2)}`, ...nested.slice(1));
			}
		}
		return;
	}
	for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
		if (v === undefined) continue;
		const simple = inline(v);
		if (simple !== null) out.push(`${indent}${key(k)}: ${simple}`);
		else {
			out.push(`${indent}${key(k)}:`);
			lines(v, Array.isArray(v) ? indent : `${indent}  `, out);
		}
	}
}

export function toYaml(value: unknown): string {
	const simple = inline(value);
	if (simple !== null) return `${simple}\n`;
	const out: string[] = [];
	lines(value, '', out);
	return `${out.join('\n')}\n`;
}
