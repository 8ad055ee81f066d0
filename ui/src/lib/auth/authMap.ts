// The Auth Map: each auth provider of the project with the endpoints and saved requests that send
// with it, resolved as a send resolves them, and its senders. Only names, kinds and sender labels
// leave here: never a sender's variables, secret references or any other credential.
import { resolveAuthRef } from '$lib/send/prepare';
import type { ApiProvider as SendProvider } from '$lib/send/types';
import type { Request } from '$lib/tabs/request';
import { kindLabel, type AuthProvider } from './model';

export interface AuthUse {
	/** The API provider's or the collection's name. */
	owner: string;
	method: string;
	/** The endpoint's path or the request's name. */
	label: string;
	/** The sender's label when the use names one. */
	sender: string | null;
}

export interface AuthMapRow {
	name: string;
	/** The kind's label; null for a name that no auth provider of the project has. */
	kind: string | null;
	senders: string[];
	endpoints: AuthUse[];
	requests: AuthUse[];
}

export interface AuthMapSources {
	auth: AuthProvider[];
	apis: { name: string; auth?: unknown; endpoints: { path: string; request: Request }[] }[];
	collections: { name: string; defaults?: { auth?: Request['auth'] } | null; requests: Request[] }[];
}

const senderLabel = (sender: { id: string; label?: string; tenant?: string }) => {
	const label = sender.label || sender.id;
	return sender.tenant ? `${label} (${sender.tenant})` : label;
};

export function authMap(s: AuthMapSources): AuthMapRow[] {
	const rows = new Map<string, AuthMapRow>();
	for (const a of s.auth) {
		rows.set(a.name, { name: a.name, kind: kindLabel(a), senders: (a.senders ?? []).map(senderLabel), endpoints: [], requests: [] });
	}
	const rowOf = (name: string) => {
		let row = rows.get(name);
		if (!row) rows.set(name, (row = { name, kind: null, senders: [], endpoints: [], requests: [] }));
		return row;
	};
	const labelOf = (provider: string, sender: string | null) => {
		if (sender === null) return null;
		const known = s.auth.find((a) => a.name === provider)?.senders?.find((x) => x.id === sender);
		return known ? senderLabel(known) : sender;
	};
	for (const api of s.apis) {
		for (const e of api.endpoints) {
			const auth = resolveAuthRef(e.request, api.auth as SendProvider['auth'], null);
			if (auth.provider === null) continue;
			rowOf(auth.provider).endpoints.push({ owner: api.name, method: e.request.method, label: e.path, sender: labelOf(auth.provider, auth.sender) });
		}
	}
	for (const c of s.collections) {
		for (const r of c.requests) {
			const auth = resolveAuthRef(r, null, c.defaults?.auth);
			if (auth.provider === null) continue;
			rowOf(auth.provider).requests.push({ owner: c.name, method: r.method, label: r.name || r.url, sender: labelOf(auth.provider, auth.sender) });
		}
	}
	return [...rows.values()];
}
