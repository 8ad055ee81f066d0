// The shared cookie jar as its view lists it.
export interface CookieInfo {
	domain: string;
	path: string;
	name: string;
	value: string;
	secure?: boolean;
	httpOnly?: boolean;
	expires: number | null;
}

export function matchesSearch(c: CookieInfo, search: string): boolean {
	const needle = search.toLowerCase();
	return `${c.domain} ${c.path} ${c.name} ${c.value}`.toLowerCase().includes(needle);
}

/** Rows grouped by domain, groups in locale order; an empty domain is headed "(no domain)". */
export function groupByDomain(cookies: CookieInfo[]): { domain: string; title: string; rows: CookieInfo[] }[] {
	const groups = new Map<string, CookieInfo[]>();
	for (const c of cookies) {
		if (!groups.has(c.domain)) groups.set(c.domain, []);
		groups.get(c.domain)!.push(c);
	}
	return [...groups]
		.sort(([a], [b]) => a.localeCompare(b))
		.map(([domain, rows]) => ({ domain, title: domain === '' ? '(no domain)' : domain, rows }));
}

export const expiryText = (expires: number | null) => (expires === null ? 'Session' : new Date(expires * 1000).toLocaleString());
