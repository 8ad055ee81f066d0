// The send road joined to the page's live stores.
import { authList, chainsList, messageDialog, runChain } from '$lib/ipc';
import { ask } from '$lib/app/ask';
import { setBlockRunner } from '$lib/editor/requestRunner';
import { notifications } from '$lib/notifications/notifications.svelte';
import { collections } from '$lib/collections/collections.svelte';
import { environments } from '$lib/env/environments.svelte';
import { runVariables } from '$lib/env/runVariables.svelte';
import { historyDb } from '$lib/history/db';
import { recordRun } from '$lib/history/runs';
import { regions } from '$lib/layout/regions.svelte';
import { projects } from '$lib/projects/projects.svelte';
import { settings } from '$lib/settings/settings.svelte';
import type { Request } from '$lib/tabs/request';
import { tabs } from '$lib/tabs/tabs.svelte';
import { tabUi } from '$lib/tabs/tabUi.svelte';
import type { AuthProviderDoc, ChainDoc } from './prepare';
import { runStore, type SendHost } from './runs.svelte';
import type { RequestDefaults } from './types';
import { linkHistory } from '$lib/history/replay';
import { apiProviders } from '$lib/providers/apiProviders';
import { endpointKey, optionalQueryOf, sendProviderOf } from '$lib/providers/endpoints';

/** The endpoint an endpoint tab shows, with its provider. */
function activeEndpoint() {
	const doc = tabs.active?.doc;
	if (doc?.kind !== 'endpoint') return null;
	const provider = apiProviders.get(doc.providerId);
	const endpoint = provider?.endpoints.find((e) => endpointKey(e) === doc.endpointId);
	return provider && endpoint ? { provider, endpoint } : null;
}

/** The provider a provider tab shows: a block sent from its text mode goes with that provider. */
function activeProviderTab() {
	const doc = tabs.active?.doc;
	return doc?.kind === 'provider' ? (apiProviders.get(doc.providerId) ?? null) : null;
}

/** The collection that holds the active tab's request: where it lives, will be saved, or the selected one. */
export function folderOfActiveTab(): { defaults: RequestDefaults | null; name: string | null } {
	const doc = tabs.active?.doc;
	const path = doc?.kind === 'request' ? (doc.source?.collectionPath ?? doc.targetPath ?? collections.openPath) : collections.openPath;
	const collection = path ? collections.loaded[path] : undefined;
	if (!collection) return { defaults: null, name: null };
	return { defaults: (collection.defaults as RequestDefaults | undefined) ?? null, name: collection.name ?? null };
}

const workspaceDir = () => projects.active?.folder ?? null;

async function listOf<T>(load: (dir: string) => Promise<unknown>): Promise<T[]> {
	const dir = workspaceDir();
	if (dir === null) return [];
	const answer = await load(dir);
	return Array.isArray(answer) ? (answer as T[]) : [];
}

export const pageSendHost: SendHost = {
	db: historyDb,
	activeKey: () => tabs.activeId,
	activeRequest: () => {
		const doc = tabs.active?.doc;
		return doc?.kind === 'request' ? doc.req : (activeEndpoint()?.endpoint.request ?? null);
	},
	context: (_req: Request, key, pathVars) => {
		const folder = folderOfActiveTab();
		const from = activeEndpoint();
		const source = from?.provider ?? activeProviderTab();
		const provider = source ? sendProviderOf(source) : null;
		const optionalQuery = from ? optionalQueryOf(from.endpoint) : [];
		return { provider, folder: folder.defaults, folderName: folder.name, pathVars, sendId: key, optionalQuery };
	},
	openPanel: () => regions.open('bottom', true),
	confirm: (message) => ask.confirm(message),
	inform: (message) => messageDialog(message),
	settings: () => settings.current,
	// What a send stored (a login's token) is read over the environment until the project closes.
	activeVariables: () => runVariables.over(environments.activeVariables, projects.activeId),
	keepRunVariables: (req, values) => runVariables.keep(projects.activeId, req.name || req.method, values),
	defaultHeaders: () => settings.defaultHeaders,
	workspaceDir,
	projectId: () => projects.activeId,
	authProvider: async (name) => (await listOf<AuthProviderDoc>(authList)).find((p) => p.name === name),
	chains: () => listOf<ChainDoc>(chainsList),
	runChain: (args) => runChain(args, () => {}),
	record: (row) => recordRun(historyDb, row.name, row.method, row.url, row.response, row.details),
	historyConnection: async () => {
		if (!historyDb.hasFolder) return null;
		const conn = await historyDb.connection().catch(() => null);
		return conn ? { db: conn.db, keepBody: settings.recordResponseBodies } : null;
	},
	finished: (req, outcome, elapsedMs) => {
		const who = req.name || req.method;
		const title = outcome.response ? `${who} → ${outcome.response.status}` : `${who} failed`;
		const body = `Finished after ${Math.round(elapsedMs / 1000)} s. Open Morvane to see the response.`;
		// The notifier applies the preferences and stays quiet while the window is in front.
		void notifications.notify('longRequest', { title, body }, { durationMs: elapsedMs });
	}
};

let linked = false;

/** Joins the run store to the page: its host, and the pruning of closed tabs' runs. */
export function linkSendRoad(): void {
	if (linked) return;
	linked = true;
	runStore.host = pageSendHost;
	tabUi.runs = runStore;
	linkHistory({ historyToken: () => runStore.historyToken });
	setBlockRunner((request) => void runStore.sendFromTab(request));
}
