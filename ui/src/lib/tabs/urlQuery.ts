// The query string of a request's address as the Params table shows it, and the address with
// the table's rows written back, so that the two stay in step whichever one is edited.

/** Encodes a query name or value, keeping each `{{variable}}` whole for the native side to fill. */
export const encodeKeepingVariables = (text: string) =>
	text
		.split(/(\{\{[^{}]*\}\})/)
		.map((part, i) => (i % 2 === 1 ? part : encodeURIComponent(part)))
		.join('');

// A '+' stays a '+': the address is shown as typed, not read as a form.
const decode = (text: string) => {
	try {
		return decodeURIComponent(text);
	} catch {
		return text;
	}
};

interface Parts {
	base: string;
	segments: string[];
	fragment: string;
}

function partsOf(url: string): Parts {
	const hash = url.indexOf('#');
	const [head, fragment] = hash < 0 ? [url, ''] : [url.slice(0, hash), url.slice(hash)];
	const mark = head.indexOf('?');
	if (mark < 0) return { base: head, segments: [], fragment };
	return { base: head.slice(0, mark), segments: head.slice(mark + 1).split('&').filter((s) => s !== ''), fragment };
}

function pairOf(segment: string): [string, string] {
	const eq = segment.indexOf('=');
	return eq < 0 ? [decode(segment), ''] : [decode(segment.slice(0, eq)), decode(segment.slice(eq + 1))];
}

/** The address's query parameters, decoded; a repeated name keeps its last value, as the table does. */
export function queryOf(url: string): Record<string, string> {
	const out: Record<string, string> = {};
	for (const segment of partsOf(url).segments) {
		const [name, value] = pairOf(segment);
		if (name !== '') out[name] = value;
	}
	return out;
}

/** The address with its query string replaced by `query`; a pair left as it was keeps the text it was typed in. */
export function withUrlQuery(url: string, query: Record<string, string>): string {
	const { base, segments, fragment } = partsOf(url);
	const typed = new Map<string, string>();
	for (const segment of segments) typed.set(JSON.stringify(pairOf(segment)), segment);
	const pairs = Object.entries(query)
		.filter(([name]) => name !== '')
		.map(([name, value]) => typed.get(JSON.stringify([name, value])) ?? `${encodeKeepingVariables(name)}=${encodeKeepingVariables(value)}`);
	return pairs.length === 0 ? `${base}${fragment}` : `${base}?${pairs.join('&')}${fragment}`;
}
