// Project search: the index of everything a project holds, and the query matching over it.

const AUTH_SUBLABELS: Record<string, string> = { request: 'endpoint', script: 'script', oauth2: 'OAuth 2.0', awsSigV4: 'AWS SigV4' };

export type SearchCategory = 'endpoint' | 'request' | 'auth' | 'chain' | 'gateway' | 'environment';

export interface SearchItem {
	id: string;
	category: SearchCategory;
	label: string;
	sublabel?: string;
	method?: string;
	text: string;
	/** What opening the item needs. */
	open: OpenTarget;
}

export type OpenTarget =
	| { kind: 'endpoint'; providerId: string; endpointId: string; path: string }
	| { kind: 'request'; collectionPath: string; index: number; request: unknown }
	| { kind: 'auth' | 'chain' | 'gateway'; name: string }
	| { kind: 'environment'; source: string; name: string };

export const CATEGORIES: { category: SearchCategory; heading: string }[] = [
	{ category: 'endpoint', heading: 'Endpoints' },
	{ category: 'request', heading: 'Requests' },
	{ category: 'auth', heading: 'Auth providers' },
	{ category: 'chain', heading: 'Chains' },
	{ category: 'gateway', heading: 'Gateways' },
	{ category: 'environment', heading: 'Environments' }
];

/** A value as searchable text: object members as "key value" pairs, arrays item by item. */
export function flattenText(value: unknown): string {
	if (value === null || value === undefined) return '';
	if (typeof value === 'string') return value;
	if (typeof value === 'number' || typeof value === 'boolean') return String(value);
	if (Array.isArray(value)) return value.map(flattenText).join(' ');
	if (typeof value === 'object') return Object.entries(value).map(([k, v]) => `${k} ${flattenText(v)}`).join(' ');
	return '';
}

export interface SearchSources {
	providers?: {
		id: string;
		name: string;
		endpoints: { id: string; path: string; title?: string; summary?: string; description?: string; tag?: string; request: { method: string } }[];
	}[];
	collections?: { path: string; name: string; requests: { name?: string; url?: string; method?: string; protocol?: string }[] }[];
	auth?: { name: string; integration?: string; kind?: string }[];
	chains?: { name: string; [k: string]: unknown }[];
	gateways?: { name: string; kind: string; [k: string]: unknown }[];
	environments?: { source: string; name: string; variables: Record<string, string> }[];
}

const join = (...parts: (string | undefined)[]) => parts.filter((p) => p !== undefined && p !== '').join(' ');

export function buildIndex(s: SearchSources): SearchItem[] {
	const items: SearchItem[] = [];
	for (const p of s.providers ?? []) {
		for (const e of p.endpoints) {
			items.push({
				id: `endpoint:${p.id}:${e.id}`,
				category: 'endpoint',
				label: e.path,
				sublabel: e.title ? `${p.name} · ${e.title}` : p.name,
				method: e.request.method,
				text: join(e.request.method, e.path, e.title, p.name, flattenText(e.request), e.summary, e.description, e.tag),
				open: { kind: 'endpoint', providerId: p.id, endpointId: e.id, path: e.path }
			});
		}
	}
	for (const c of s.collections ?? []) {
		c.requests.forEach((r, index) => {
			items.push({
				id: `request:${c.path}:${index}`,
				category: 'request',
				label: r.name || r.url || '',
				sublabel: c.name,
				method: r.protocol === 'grpc' ? 'GRPC' : r.method,
				text: join(c.name, flattenText(r)),
				open: { kind: 'request', collectionPath: c.path, index, request: r }
			});
		});
	}
	for (const a of s.auth ?? []) {
		const sublabel = a.kind === 'integration' ? (a.integration ?? 'integration') : (AUTH_SUBLABELS[a.kind ?? ''] ?? a.kind ?? 'script');
		items.push({ id: `auth:${a.name}`, category: 'auth', label: a.name, sublabel, text: flattenText(a), open: { kind: 'auth', name: a.name } });
	}
	for (const c of s.chains ?? [])
		items.push({ id: `chain:${c.name}`, category: 'chain', label: c.name, text: flattenText(c), open: { kind: 'chain', name: c.name } });
	for (const g of s.gateways ?? [])
		items.push({ id: `gateway:${g.name}`, category: 'gateway', label: g.name, sublabel: g.kind, text: flattenText(g), open: { kind: 'gateway', name: g.name } });
	for (const e of s.environments ?? []) {
		items.push({
			id: `environment:${e.source}:${e.name}`,
			category: 'environment',
			label: e.name,
			sublabel: e.source,
			text: join(e.name, e.source, flattenText(e.variables)),
			open: { kind: 'environment', source: e.source, name: e.name }
		});
	}
	return items;
}

export interface SearchOptions {
	caseSensitive: boolean;
	regex: boolean;
}

/** The matching items, or "invalid" for a regular expression that does not compile. */
export function matchItems(items: SearchItem[], query: string, { caseSensitive, regex }: SearchOptions): SearchItem[] | 'invalid' {
	const q = query.trim();
	if (q === '') return items;
	if (regex) {
		let re: RegExp;
		try {
			re = new RegExp(q, caseSensitive ? '' : 'i');
		} catch {
			return 'invalid';
		}
		return items.filter((item) => re.test(item.text));
	}
	const fold = (t: string) => (caseSensitive ? t : t.toLowerCase());
	const words = q.split(/\s+/).map(fold);
	return items.filter((item) => {
		const text = fold(item.text);
		return words.every((w) => text.includes(w));
	});
}

export interface SearchGroup {
	category: SearchCategory;
	heading: string;
	items: SearchItem[];
}

/** Groups in the fixed category order; empty groups left out. */
export function groupResults(items: SearchItem[]): SearchGroup[] {
	return CATEGORIES.map(({ category, heading }) => ({ category, heading, items: items.filter((i) => i.category === category) })).filter(
		(g) => g.items.length > 0
	);
}

/** The active index kept within a list of `count` items. */
export const clampActive = (index: number, count: number) => (count === 0 ? 0 : Math.min(Math.max(0, index), count - 1));

export function resultLine(results: SearchItem[] | 'invalid'): string {
	if (results === 'invalid') return 'Invalid regular expression';
	const n = results.length;
	return `${n} ${n === 1 ? 'result' : 'results'} · ↑↓ to move · ↵ to open · esc to clear`;
}

export function emptyLine(results: SearchItem[] | 'invalid', query: string): string {
	if (results === 'invalid') return 'Fix the regular expression to see results.';
	return query.trim() !== '' ? `No matches for “${query.trim()}”.` : 'Type to search across the project.';
}
