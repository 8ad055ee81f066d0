// The live stores the tool bodies read and change; tests swap single members.
import { projects } from '$lib/projects/projects.svelte';
import { environments } from '$lib/env/environments.svelte';
import { collections } from '$lib/collections/collections.svelte';
import { apiProviders } from '$lib/providers/apiProviders';
import { endpointOverlays } from '$lib/send/overlays';
import { authProviders } from '$lib/auth/providers.svelte';
import { chains } from '$lib/chains/chains.svelte';
import { historyDb } from '$lib/history/db';
import { pageSendHost } from '$lib/send/host.svelte';
import { runStore } from '$lib/send/runs.svelte';
import { routeMatchers } from '$lib/routes/matchers.svelte';
import { credentialNames, credentialSpans, routePreview, urlHostNames, urlHosts } from '$lib/ipc/commands';
import { readCredentials, stringsAndNames, type AskSpans, type CredentialReading } from '$lib/secrets/credentials';
import { keptHosts, type RoutePreview } from '$lib/send/target';
import { agentCallLog } from './callLog.svelte';
import { nativeJq } from './shaping';
import type { Collection } from '$lib/collections/collections.svelte';
import type { Request } from '$lib/tabs/request';
import { ToolError, errorMessage } from './errors';
import { maskedSnapshot, relativeToFolder, requireProject, type Credentials, type OpenProject } from './common';

export const toolStores = {
	project: (): OpenProject | null => {
		const p = projects.active;
		return p ? { id: p.id, name: p.name, folder: p.folder ?? null } : null;
	},
	environments,
	collections,
	providers: apiProviders,
	overlays: endpointOverlays,
	authProviders,
	chains,
	db: historyDb,
	sendHost: pageSendHost,
	/** The project's route matchers and the native rewrite, for the host a bound gateway sends to. */
	routes: { matchers: () => routeMatchers.matchers as readonly { name: string }[], preview: routePreview as RoutePreview },
	/** The native URL reader: every host a check, a card or a history row names. */
	hosts: keptHosts(urlHosts),
	/** Which of some variables decide a URL's host, by the same reader. */
	hostNames: urlHostNames as (urls: string[], names: string[]) => Promise<string[]>,
	/** Which names stand for a credential, by the native rule: one call for the names of a tool call. */
	credentialNames: credentialNames as (names: string[]) => Promise<string[]>,
	/** What some texts hold by shape and which names are credentials, by the same rule, in one call. */
	credentialSpans: credentialSpans as AskSpans,
	bump: () => runStore.bump(),
	log: agentCallLog,
	jq: nativeJq
};

/** The names among the keys of some objects that stand for a credential, by the native rule, in one call. */
export async function credentialKeys(...maps: unknown[]): Promise<ReadonlySet<string>> {
	const names = [...new Set(maps.flatMap((m) => (m !== null && typeof m === 'object' && !Array.isArray(m) ? Object.keys(m) : [])))];
	return new Set(names.length > 0 ? await toolStores.credentialNames(names) : []);
}

/** Asks the native credential rule about some texts and names in one call. */
export const askCredentials = (texts: Iterable<string>, names: Iterable<string> = []): Promise<CredentialReading> =>
	readCredentials(texts, names, toolStores.credentialSpans);

/** The member names of some values that stand for a credential and the strings that hold one, at any depth, in one call of the native rule. */
export async function snapshotCredentials(...values: unknown[]): Promise<Credentials> {
	const parts = values.map((v) => stringsAndNames(v, 32));
	const reading = await askCredentials(
		parts.flatMap((p) => p.texts),
		parts.flatMap((p) => p.names)
	);
	const holding = new Set(parts.flatMap((p) => p.texts).filter((text) => reading.holds(text)));
	return Object.assign(new Set(reading.names), { holding });
}

/** Snapshots of some values, safe to show or log, with one question to the native credential rule. */
export async function maskedSnapshots<T extends unknown[]>(...values: T): Promise<T> {
	const credentials = await snapshotCredentials(...values);
	return values.map((v) => (v === null || v === undefined ? v : maskedSnapshot(v, credentials))) as T;
}

export interface SavedRequest {
	file: string;
	path: string;
	index: number;
	collection: Collection;
	req: Request;
}

/** Every saved request of the project's collections, in store and file order. */
export async function savedRequests(): Promise<SavedRequest[]> {
	requireProject(toolStores.project());
	const store = toolStores.collections;
	for (const entry of store.collections) await store.loadFolder(entry.path, { open: false });
	return loadedRequests();
}

/** The saved requests of the collections read so far; a collection that failed to read fails the whole. */
export function loadedRequests(): SavedRequest[] {
	const project = requireProject(toolStores.project());
	const store = toolStores.collections;
	const out: SavedRequest[] = [];
	for (const entry of store.collections) {
		const collection = store.loaded[entry.path];
		if (!collection) {
			const error = store.loadErrors[entry.path];
			if (error) throw new ToolError(error);
			continue;
		}
		(collection.requests ?? []).forEach((req, index) =>
			out.push({ file: relativeToFolder(entry.path, project.folder), path: entry.path, index, collection, req })
		);
	}
	return out;
}

export { errorMessage };
