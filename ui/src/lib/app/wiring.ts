// Joins the page's per-project stores: what tabs need of settings and collections, and what
// opening a project does to every per-project store. Loaded with the workspace (app/workspace);
// what the projects screen needs is joined by app/windowWiring.
import { scripts } from '$lib/scripts/scripts.svelte';
import { chains } from '$lib/chains/chains.svelte';
import { chainEditor } from '$lib/chains/editor.svelte';
import { authProviders } from '$lib/auth/providers.svelte';
import { routeMatchers } from '$lib/routes/matchers.svelte';
import { linkHistory } from '$lib/history/replay';
import { secretReview } from '$lib/secrets/secretReview';
import { emit, onAppEvent, setPickerFolder } from '$lib/ipc';
import { windowId } from '$lib/layout/panelEvents';
import { settings } from '$lib/settings/settings.svelte';
import { tabs } from '$lib/tabs/tabs.svelte';
import { tabUi } from '$lib/tabs/tabUi.svelte';
import { collections, RequestChangedOnDisk, RequestGoneFromFile } from '$lib/collections/collections.svelte';
import { projects } from '$lib/projects/projects.svelte';
import { projectTrust } from '$lib/projects/trust.svelte';
import { themes } from '$lib/themes/themes.svelte';
import { environments } from '$lib/env/environments.svelte';
import { runVariables } from '$lib/env/runVariables.svelte';
import { secretNames } from '$lib/env/secretNames.svelte';
import { historyDb } from '$lib/history/db';
import { historyProblem } from '$lib/history/problem.svelte';
import { toast } from '$lib/app/toast';
import { applyRetention } from '$lib/history/runs';
import { endpointOverlays } from '$lib/send/overlays';
import { apiProviders } from '$lib/providers/apiProviders';
import { mocks } from '$lib/mocks/mocks';
import { sendProviderOf } from '$lib/providers/endpoints';
import { endpointFor } from '$lib/providers/documented';
import { specWrapped } from '$lib/providers/wrappedOverlay.svelte';
import { lastAgentResponse, runCache } from '$lib/agent/shaping';

/** Agents' full responses belong to the project they were sent in. */
function forgetAgentResponses(): void {
	runCache.clear();
	lastAgentResponse.clear();
}

/** What the page shows of one project outside its stores. */
function forgetProjectViews(): void {
	forgetAgentResponses();
	specWrapped.close();
}

let linked = false;

/** Lists the project's collections, chains and API providers again as they are on disk. */
export async function refreshDocumentLists(): Promise<void> {
	await Promise.all([collections.reread(), chains.chainsReload(), apiProviders.reloadFromDisk()]);
}

export function linkStores(): void {
	historyDb.onRefused = (reason) => toast.warning('This project runs without history', reason);
	historyDb.onProblem = (text) => (historyProblem.text = text);
	if (linked) return;
	linked = true;
	collections.beforeWrite = (collection, path, importedFrom) => void secretReview.scanOnSave(collection, path, importedFrom);
	collections.onOpen = (collection) => environments.setCollection(collection);
	collections.onReread = (path, requests) => tabs.follow(path, requests);
	collections.heldOpen = () => tabs.tabs.flatMap((t) => (t.doc.kind === 'request' && t.doc.source ? [t.doc.source.collectionPath] : []));
	// Files another editor, a pull or a teammate's script writes show while the window runs.
	collections.watch();
	authProviders.onRenamed = (from, to) => void apiProviders.reconcileAuthProvider(from, to);
	authProviders.beforeWrite = (provider, file) => void secretReview.scanOnSave(provider, file);
	routeMatchers.beforeWrite = (matcher, file) => void secretReview.scanOnSave(matcher, file);
	routeMatchers.onRenamed = (from, to) => void apiProviders.reconcileRouteMatcher(from, to);
	apiProviders.onRefreshed = (id, document) => void mocks.republish(id, document);
	apiProviders.onRenamed = (id, name) => tabs.retitleProvider(id, name);
	setPickerFolder(() => collections.dir);
	// Another window on the project stored its environments: this window's list follows.
	environments.saved = (projectId) => void emit('environments-saved', { projectId, from: windowId }).catch(() => {});
	onAppEvent('environments-saved', (payload) => {
		const saved = payload as { projectId?: unknown; from?: unknown } | null;
		if (saved?.from !== windowId && saved?.projectId === environments.projectId) void environments.reload();
	});
	// Files changed on disk while the window was elsewhere (another editor, a pull by hand) are
	// listed when it comes back; the chain being edited and unsaved collection edits stay.
	if (typeof window !== 'undefined')
		window.addEventListener('focus', () => {
			void refreshDocumentLists();
			void projectTrust.recheck();
		});
	// The gate held code of a folder never asked about (it was empty when opened): the user is asked now.
	onAppEvent('project-trust-asked', (payload) => void projectTrust.held(payload?.workspaceDir));
	linkHistory({
		selectChain: (name) => chains.find(name) && chainEditor.openAsking(name),
		providerFor: (method, url) => endpointFor(apiProviders.providers.map(sendProviderOf), method, url)?.provider.name ?? null
	});
	tabs.link({
		defaultProtocol: () => settings.defaultProtocol,
		defaultEndpointView: () => settings.defaultEndpointView,
		confirmCloseUnsaved: () => settings.confirmCloseUnsaved,
		workspace: () => collections.dir,
		openWorkspace: (folder) => collections.openWorkspace(folder),
		saveRequest: (req, source, target, base) => collections.saveRequest(req, source, target, base),
		saveConflict: (error) =>
			error instanceof RequestChangedOnDisk ? { kind: 'changed', theirs: error.onDisk } : error instanceof RequestGoneFromFile ? { kind: 'gone' } : null,
		rekey: (from, to) => tabUi.rekey(from, to)
	});
	projects.link({
		settleTabs: () => tabs.settle('Switch projects'),
		clearTabs: () => {
			tabs.clear();
			// A reopened tab would otherwise save into another project's collection.
			tabs.clearClosed();
			tabUi.clear();
		},
		stopMocks: () => mocks.clear(),
		setHistoryFolder: (folder) => historyDb.setFolder(folder),
		loadProject: async (project, stale) => {
			forgetProjectViews();
			runVariables.clear();
			const folder = project.folder ?? null;
			// The endpoint overlays come first: the providers lay them over their endpoints as they load.
			const loads = [
				() => endpointOverlays.loadForProject(project.id, folder),
				() => apiProviders.loadForProject(project.id, folder),
				() => environments.loadForProject(project.id),
				() => authProviders.loadForProject(folder),
				() => chains.loadForProject(folder),
				() => routeMatchers.loadForProject(folder),
				() => scripts.loadForProject(folder),
				() => themes.loadForProject(folder),
				() => secretNames.loadForProject(project.id)
			];
			for (const load of loads) {
				if (stale()) return;
				await load();
			}
		},
		openWorkspace: async (folder) => {
			await collections.openWorkspace(folder);
			void projectTrust.check(folder);
		},
		clearCollections: () => {
			collections.clear();
			void projectTrust.check(null);
		},
		retentionDays: () => settings.historyRetentionDays,
		applyRetention: (days) => applyRetention(historyDb, days),
		unloadProject: async () => {
			forgetProjectViews();
			runVariables.clear();
			void projectTrust.check(null);
			environments.clear();
			secretNames.clear();
			endpointOverlays.clear();
			scripts.clear();
			authProviders.clear();
			chains.clear();
			routeMatchers.clear();
			apiProviders.clear();
			await themes.loadForProject(null);
		},
		dropProjectData: async (id) => {
			await environments.dropProject(id);
			await secretNames.dropProject(id);
			await apiProviders.dropProject(id);
		}
	});
}
