// Joins what a main window needs before any project opens: the projects' start-up steps, the
// theme behind the settings' "theme" key, the window's close guard and the restart's question.
// The per-project stores are joined by app/wiring once the workspace loads (app/workspace).
import { cookiesClear, emit, invoke, onAppEvent, onCloseGuard, setPickerProject, storeFiles } from '$lib/ipc';
import { settings } from '$lib/settings/settings.svelte';
import { projects } from '$lib/projects/projects.svelte';
import { themes } from '$lib/themes/themes.svelte';
import { updater } from '$lib/updater/updater.svelte';
import { answerRestarts, settleEveryWindow, type RestartWindows } from '$lib/updater/restart';
import { workspace } from './workspace.svelte';

let linked = false;

export function linkWindow(): void {
	if (linked) return;
	linked = true;
	settings.linkThemes({
		current: () => themes.current.id,
		select: (id) => {
			if (!themes.byId(id)) return false;
			themes.set(id);
			return true;
		}
	});
	setPickerProject(() => projects.active?.folder ?? null);
	guardWindowClose();
	const windows = restartWindows();
	answerRestarts(windows);
	updater.settle = () => settleEveryWindow(windows);
	projects.link({
		prepare: async () => void (await workspace.load()),
		clearCookies: () => cookiesClear(),
		reopenLastProject: () => settings.reopenLastProject,
		readOldWorkspace: async () => {
			const apiProviders = await storeFiles.settings.get<unknown[]>('apiProviders');
			const workspaceDir = await storeFiles.settings.get<string>('workspaceDir');
			return {
				apiProviders: Array.isArray(apiProviders) ? apiProviders : [],
				workspaceDir: typeof workspaceDir === 'string' && workspaceDir !== '' ? workspaceDir : null
			};
		}
	});
}

/** Asks about this window's unsaved tabs; a window whose workspace never loaded has none. */
const settleTabs = (action: string) => workspace.current?.tabs.settle(action) ?? Promise.resolve(true);
const unsavedTabs = () => workspace.current?.tabs.unsaved.length ?? 0;

/**
 * A window with unsaved tabs stays open until the user has answered for each; then it asks for
 * the close again, which goes through.
 */
function guardWindowClose(): void {
	let settled = false;
	let asking = false;
	onCloseGuard(() => {
		if (settled || unsavedTabs() === 0) return true;
		if (!asking) {
			asking = true;
			void settleTabs('Close the window')
				.then(async (leave) => {
					if (!leave) return;
					settled = true;
					await invoke('plugin:window|close');
				})
				.catch(() => (settled = false))
				.finally(() => (asking = false));
		}
		return false;
	});
}

// A restart asks each main window about its own tabs, in that window.
function restartWindows(): RestartWindows {
	return {
		settleHere: () => settleTabs('Restart'),
		others: () => invoke<string[]>('other_main_windows'),
		ask: (label, id) => invoke('plugin:event|emit_to', { target: label, event: 'restart-asked', payload: { id, label } }),
		answer: (answer) => emit('restart-answered', answer),
		onAsked: (handler) => onAppEvent('restart-asked', handler),
		onAnswered: (handler) => onAppEvent('restart-answered', handler),
		focus: () => invoke('plugin:window|set_focus')
	};
}
