// The page's runner for keyboard commands and palette entries, tied to the live stores.
import { pickFile } from '$lib/ipc';
import { failedText, toast } from './toast';
import { tabs, type TabMode } from '$lib/tabs/tabs.svelte';
import { regions, type RegionId } from '$lib/layout/regions.svelte';
import { settings } from '$lib/settings/settings.svelte';
import { projects } from '$lib/projects/projects.svelte';
import { themes } from '$lib/themes/themes.svelte';
import { environments, type EnvSource } from '$lib/env/environments.svelte';
import { collections } from '$lib/collections/collections.svelte';
import { mcpSetupCommand, type EntryResult } from '$lib/palette/palette.svelte';
import { agentAccess } from '$lib/agent/access.svelte';
import { copyText } from '$lib/shell/menu';
import { openSettings } from '$lib/shell/actions';
import { navigator } from '$lib/shell/state.svelte';
import { openFolder } from './openFolder';
import { runStore } from '$lib/send/runs.svelte';
import { openResponseFind } from '$lib/response/findClaim';
import { updater } from '$lib/updater/updater.svelte';
import { addProvider } from '$lib/providers/addProvider.svelte';
import { importDialog } from '$lib/import/importDialog.svelte';
import { apiProviders } from '$lib/providers/apiProviders';
import { aiAssist } from '$lib/ai/aiAssist';
import { specWrapped } from '$lib/providers/wrappedOverlay.svelte';
import { chains, NO_FOLDER } from '$lib/chains/chains.svelte';

const PANEL_REGIONS: Record<string, RegionId> = { 'panel.left': 'left', 'panel.bottom': 'bottom', 'panel.right': 'right' };

function focusNavigatorFilter(): void {
	regions.open('left', true);
	navigator.focus++;
}

/** Runs one rebindable command. */
export function runCommand(id: string): void {
	if (id in PANEL_REGIONS) return regions.toggle(PANEL_REGIONS[id]!);
	switch (id) {
		case 'zoom.in':
			return settings.zoomIn();
		case 'zoom.out':
			return settings.zoomOut();
		case 'zoom.reset':
			return settings.zoomReset();
		case 'settings.open':
			return openSettings('settings');
		case 'folder.open':
			return void openFolder(() => pickFile('workspace'));
		case 'tab.close':
			if (tabs.activeId !== null) void tabs.closeTabGuarded(tabs.activeId);
			return;
		case 'tab.new':
		case 'request.new':
			return void tabs.newRequest();
		case 'tab.reopen':
			return tabs.reopenClosed();
		case 'request.save':
			return void tabs.saveActiveRequest();
		case 'request.send':
			return void runStore.sendActive();
		case 'search.project':
			return void tabs.openView('search', 'Search');
		case 'search.buffer':
			if (!openResponseFind(document.activeElement as HTMLElement | null)) focusNavigatorFilter();
			return;
	}
}

const VIEWS: Record<string, [view: string, title: string]> = {
	'settings.shortcuts': ['shortcuts', 'Keyboard Shortcuts'],
	'settings.themes': ['themes', 'Themes'],
	'app.about': ['about', 'About Morvane'],
	'agent.view': ['agent', 'Agent'],
	'search.project': ['search', 'Search'],
	'history.show': ['history', 'History'],
	'cookies.show': ['cookies', 'Cookies'],
	'agentTools.show': ['agent-tools', 'Agent tools'],
	'mocks.show': ['mocks', 'Mocks'],
	'scripts.show': ['scripts', 'Scripts'],
	'spec.graph': ['spec-graph', 'API Graph'],
	'spec.changes': ['spec-changes', 'Spec Changes'],
	'spec.drift': ['drift', 'Contract Drift'],
	'auth.map': ['auth-map', 'Auth Map'],
	'env.manage': ['environments', 'Environments'],
	'auth.manage': ['auth', 'Auth providers']
};

/** The Claude Code setup line with the running server's URL and token. */
export async function copyAgentSetup(): Promise<void> {
	const token = agentAccess.token;
	if (!agentAccess.status.running || !token) return void toast.error('Enable agent access first (Settings → AI)');
	if (await copyText(mcpSetupCommand(agentAccess.url, token))) toast.success('Copied — paste it in a terminal');
	else toast.error('Copy failed');
}

/** Runs the palette entry with the id; `arg` is the entry's value. */
export function runPaletteEntry(id: string, arg?: string | number): EntryResult {
	if (id in VIEWS) return void tabs.openView(...VIEWS[id]!);
	if (id.startsWith('settings.poll.')) return settings.setSpecPollMs(Number(arg));
	if (id.startsWith('env.') && typeof arg === 'string') {
		const colon = arg.indexOf(':');
		return environments.select({ source: arg.slice(0, colon) as EnvSource, name: arg.slice(colon + 1) });
	}
	if (id.startsWith('view.')) return tabs.setMode(arg as TabMode);
	switch (id) {
		case 'theme.toggle':
			return themes.set(String(arg));
		case 'settings.open':
		case 'settings.json':
			return openSettings(id === 'settings.open' ? 'settings' : 'json');
		case 'zoom.in':
		case 'zoom.out':
		case 'zoom.reset':
		case 'request.new':
		case 'tab.close':
			return runCommand(id);
		case 'settings.vim':
			return settings.setVim(!settings.current.vim);
		case 'settings.agent':
			return settings.update({ agentAccess: !settings.current.agentAccess });
		case 'ai.ask':
			return aiAssist.open('ask');
		case 'ai.draft':
			return aiAssist.open('draft');
		case 'ai.setup':
			return openSettings('settings', 'ai');
		case 'agent.activity':
			regions.open('right', true);
			return regions.setActive('right', 'agent');
		case 'project.switch':
			return projects.close();
		case 'workspace.open':
			return openFolder(() => pickFile('workspace'));
		case 'workspace.refresh':
			return collections.refresh();
		case 'workspace.save':
			return collections.save().catch((error) => toast.error(failedText('Save', error)));
		case 'app.check-updates':
			return void updater.check();
		case 'provider.add':
			return addProvider.show();
		case 'request.import':
			return importDialog.show();
		case 'spec.history': {
			const [only, ...others] = apiProviders.providers;
			if (only && others.length === 0) tabs.openSpecHistory(only.id, only.name);
			return;
		}
		case 'spec.wrapped': {
			const [only, ...others] = apiProviders.providers;
			if (only && others.length === 0) specWrapped.show(only.id);
			return;
		}
		case 'chain.prereqs': {
			const doc = tabs.active?.doc;
			if (doc?.kind !== 'endpoint') return;
			if (!chains.hasWorkspace) return void toast.error(NO_FOLDER);
			return chains.planPrerequisitesFor(doc.providerId, doc.endpointId);
		}
		case 'settings.agent.copy':
			return copyAgentSetup();
	}
}
