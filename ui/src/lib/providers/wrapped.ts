// "Spec Wrapped": a one-screen summary of one API provider, from its endpoints, its version
// history and change log, and the run history's most-sent requests.
import type { LoggedChange, SpecVersion } from '$lib/history/specs';
import { endpointFor } from './documented';
import { endpointKey, endpointTitle, groupEndpoints, methodLabel, sendProviderOf, type ResolvedEndpoint } from './endpoints';

export interface WrappedSources {
	provider: { id: string; name: string; endpoints: ResolvedEndpoint[] };
	versions: SpecVersion[];
	changes: LoggedChange[];
	/** Sends grouped by method and URL, as the run history counts them. */
	sent: { method: string; url: string; count: number }[];
}

export interface WrappedSummary {
	endpoints: number;
	byMethod: [string, number][];
	byTag: [string, number][];
	versions: { count: number; latest: number | null; firstAt: number | null; latestAt: number | null };
	changes: { count: number; byKind: [string, number][] };
	mostSent: { method: string; path: string; title: string; count: number }[];
}

export const MOST_SENT = 5;

const countsOf = (groups: { name: string; endpoints: unknown[] }[]) =>
	groups.map((g): [string, number] => [g.name, g.endpoints.length]).sort((a, b) => b[1] - a[1]);

export function wrappedSummary(s: WrappedSources): WrappedSummary {
	const endpoints = s.provider.endpoints;
	const kinds = new Map<string, number>();
	for (const c of s.changes) kinds.set(c.kind, (kinds.get(c.kind) ?? 0) + 1);
	// Many URLs reach one endpoint (its path parameters differ): the counts are added per endpoint.
	const send = [sendProviderOf(s.provider)];
	const sent = new Map<string, number>();
	for (const row of s.sent) {
		const found = endpointFor(send, row.method, row.url);
		if (found?.endpoint.id) sent.set(found.endpoint.id, (sent.get(found.endpoint.id) ?? 0) + Number(row.count));
	}
	const byKey = new Map(endpoints.map((e) => [endpointKey(e), e]));
	const ordered = [...s.versions].sort((a, b) => a.version - b.version);
	return {
		endpoints: endpoints.length,
		byMethod: countsOf(groupEndpoints(endpoints, 'method')),
		byTag: countsOf(groupEndpoints(endpoints, 'tag')),
		versions: {
			count: ordered.length,
			latest: ordered.at(-1)?.version ?? null,
			firstAt: ordered[0]?.capturedAt ?? null,
			latestAt: ordered.at(-1)?.capturedAt ?? null
		},
		changes: { count: s.changes.length, byKind: [...kinds].sort((a, b) => b[1] - a[1]) },
		mostSent: [...sent]
			.sort((a, b) => b[1] - a[1])
			.slice(0, MOST_SENT)
			.map(([key, count]) => {
				const e = byKey.get(key)!;
				return { method: methodLabel(e), path: e.path, title: endpointTitle(e), count };
			})
	};
}
