// The page's one sync store and three uploaders, tied to the page's stores and the native side.
import { untrack } from 'svelte';
import {
	syncDeleteRemoteDocument,
	syncGetBinding,
	syncOverwriteDocument,
	syncPull,
	syncPullDocument,
	syncPush,
	syncPushChainRuns,
	syncPushContractDrift,
	syncPushRequestHistory
} from '$lib/ipc';
import { settings } from '$lib/settings/settings.svelte';
import { collections } from '$lib/collections/collections.svelte';
import { chains } from '$lib/chains/chains.svelte';
import { authProviders } from '$lib/auth/providers.svelte';
import { routeMatchers } from '$lib/routes/matchers.svelte';
import { apiProviders } from '$lib/providers/apiProviders';
import { notifications } from '$lib/notifications/notifications.svelte';
import { historyDb } from '$lib/history/db';
import { chainRunUploads, runUploads } from '$lib/history/runs';
import { driftUploads } from '$lib/history/agent';
import { projectTrust } from '$lib/projects/trust.svelte';
import { account } from './account.svelte';
import { onDocumentsChanged, reloadDocuments } from './documents';
import { SyncStore, type PullDocResult, type PullResult, type PushResult } from './sync.svelte';
import { Uploader, mapChainRun, mapDrift, mapRun, type UploadKind, type UploaderDeps } from './uploads';

/** Runs `run` now and again whenever what `read` reads changes, for the life of the page. */
export function watchReactive(read: () => unknown, run: () => void): void {
	$effect.root(() => {
		$effect(() => {
			read();
			untrack(run);
		});
	});
}

const warn = (text: string, detail: unknown) => console.warn(text, detail);
const folder = () => collections.dir;
const getBinding = (dir: string) => syncGetBinding<{ remoteWorkspaceId: string } | null>(dir);

export const syncStore = new SyncStore({
	push: (dir) => syncPush<PushResult>(dir),
	pull: (dir) => syncPull<PullResult>(dir),
	pullDocument: (dir, kind, name) => syncPullDocument<PullDocResult>(dir, kind, name),
	overwriteDocument: (dir, kind, name) => syncOverwriteDocument(dir, kind, name),
	deleteRemoteDocument: (dir, kind, name) => syncDeleteRemoteDocument(dir, kind, name),
	getBinding,
	folder,
	connected: () => account.connected,
	autoSync: () => settings.autoSync,
	reload: async (dir) => {
		await reloadDocuments({ collections, chains, authProviders, routeMatchers, apiProviders }, dir);
		// A pull may have brought the first code of a folder that was empty when opened.
		void projectTrust.recheck();
	},
	notifyConflict: (title, body) => void notifications.notify('syncConflict', { title, body }),
	onDocumentsChanged: (listener) => void onDocumentsChanged(listener),
	onFocus: (listener) => window.addEventListener('focus', listener),
	watch: watchReactive,
	warn,
	now: () => Date.now()
});

const uploaderDeps: UploaderDeps = {
	enabled: () => settings.cloudRequestHistory,
	connected: () => account.connected,
	folder,
	database: () => historyDb.connection(),
	getBinding,
	watch: watchReactive,
	warn
};

const uploader = (kind: UploadKind) => new Uploader(kind, uploaderDeps);

export const uploaders = [
	uploader({
		warning: 'request history upload failed:',
		queue: runUploads,
		map: mapRun,
		send: (id, entries) => syncPushRequestHistory(id, entries)
	}),
	uploader({ warning: 'chain run upload failed:', queue: chainRunUploads, map: mapChainRun, send: (id, runs) => syncPushChainRuns(id, runs) }),
	uploader({
		warning: 'contract drift upload failed:',
		queue: driftUploads,
		map: mapDrift,
		send: (id, findings) => syncPushContractDrift(id, findings)
	})
];

/** Starts sync and the uploads in the one window that owns them (sync/owner), with its workspace;
 * the account is refreshed by every main window as it starts. */
export function startSync(): void {
	try {
		syncStore.init();
		for (const u of uploaders) u.init();
	} catch {
		// a piece that cannot start leaves the others running
	}
}
