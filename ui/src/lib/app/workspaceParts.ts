// The workspace's side of a main window, loaded by app/workspace: the per-project stores joined,
// the send road, the app-wide pieces that lean on those stores (agent access and its tools, AI
// assist, cloud sync), and what the window's palette, keys and dialogs ask of them.
import { linkStores } from './wiring';
import { linkSendRoad } from '$lib/send/host.svelte';
import { installAgentTools } from '$lib/agent/tools';
import { agentAccess } from '$lib/agent/access.svelte';
import { publishedTools } from '$lib/agent/publishedTools.svelte';
import { aiAssist } from '$lib/ai/aiAssist';
import { startSync } from '$lib/sync/cloud.svelte';
import { themes } from '$lib/themes/themes.svelte';
import { settings } from '$lib/settings/settings.svelte';
import { tabs } from '$lib/tabs/tabs.svelte';
import { environments } from '$lib/env/environments.svelte';
import { collections } from '$lib/collections/collections.svelte';
import { apiProviders } from '$lib/providers/apiProviders';
import { endpointKey, endpointTitle } from '$lib/providers/endpoints';
import { projects } from '$lib/projects/projects.svelte';
import type { EndpointItem, PaletteFacts } from '$lib/palette/palette.svelte';

export { tabs } from '$lib/tabs/tabs.svelte';
export { runCommand, runPaletteEntry } from './commands';
export { secretReview } from '$lib/secrets/secretReview';
export { addProvider } from '$lib/providers/addProvider.svelte';
export { authProviders } from '$lib/auth/providers.svelte';
export { importDialog } from '$lib/import/importDialog.svelte';
export { specWrapped } from '$lib/providers/wrappedOverlay.svelte';
export { chains } from '$lib/chains/chains.svelte';
export { agentApprovals } from '$lib/agent/approvals.svelte';
export { projectTrust } from '$lib/projects/trust.svelte';
export { default as ProjectMenus } from '$lib/shell/ProjectMenus.svelte';
export { default as WindowLinks } from '$lib/shell/WindowLinks.svelte';
export { answerPanelSync } from '$lib/shell/panelSync.svelte';
export { startSync };

let started = false;

/** Joins the stores and starts the pieces that lean on them, once per window. */
export async function startWorkspace(): Promise<void> {
	// The views beyond the projects screen draw with the whole page's stylesheet: it is in first.
	await import('./pageStyles');
	if (started) return;
	started = true;
	linkStores();
	linkSendRoad();
	installAgentTools();
	void agentAccess
		.boot()
		.catch(() => {})
		.finally(() => publishedTools.boot());
	void aiAssist.init();
}

export const paletteFacts = (): PaletteFacts => ({
	darkTheme: themes.current.dark,
	vim: settings.current.vim,
	agentAccess: settings.current.agentAccess,
	endpointCount: apiProviders.providers.reduce((n, p) => n + p.endpoints.length, 0),
	providerCount: apiProviders.providers.length,
	specViews: { graph: true, changes: true, drift: true, authMap: true, wrapped: true },
	activeTabIsEndpoint: tabs.active?.doc.kind === 'endpoint',
	tabActive: tabs.active != null,
	aiAvailable: aiAssist.available,
	collectionsDirty: collections.dirty,
	workspaceOpen: projects.active?.folder != null,
	environments: environments.options.map((o) => ({ source: o.source, name: o.name }))
});

export const paletteEndpoints = (): EndpointItem[] =>
	apiProviders.providers.flatMap((p) =>
		p.endpoints.map((e) => ({ providerId: p.id, endpointId: endpointKey(e), providerName: p.name, method: e.request.method, path: e.path, title: endpointTitle(e) }))
	);

export const openEndpoint = (e: EndpointItem) => tabs.openEndpoint(e.providerId, e.endpointId, e.title);
