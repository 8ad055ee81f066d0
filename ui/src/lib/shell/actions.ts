// Actions that menus, buttons and keys share.
import { invoke } from '$lib/ipc';
import { toast, errorText } from '$lib/app/toast';
import { projects } from '$lib/projects/projects.svelte';
import { settings } from '$lib/settings/settings.svelte';
import { settingsViewState } from '$lib/settings/viewState.svelte';
import { SCRATCH_KEY } from '$lib/tabs/tabUi.svelte';
import { workspace } from '$lib/app/workspace.svelte';

export const SHOW_IN_FILE_MANAGER = 'Show in file manager';

export async function showInFileManager(path: string): Promise<void> {
	try {
		await invoke<void>('plugin:opener|reveal_item_in_dir', { path });
	} catch (error) {
		toast.error(`Couldn't open ${path}: ${errorText(error)}`);
	}
}

/** The clipboard's text through the shell, else the page's clipboard; null when unreadable. */
export async function readClipboard(): Promise<string | null> {
	try {
		return await invoke<string>('plugin:clipboard-manager|read_text');
	} catch {
		try {
			return await navigator.clipboard.readText();
		} catch {
			return null;
		}
	}
}

/** Opens the settings, at `section` when one is given (its search cleared). */
export function openSettings(page: 'settings' | 'json', section?: string): void {
	const at = (key: string) => {
		if (section === undefined) return;
		Object.assign(settingsViewState(key), { section, q: '' });
	};
	// An open project's workspace is in (projects/projects opens none before it).
	const tabs = workspace.current?.tabs;
	if (projects.activeId === null || !tabs) {
		at(SCRATCH_KEY);
		settings.open = true;
		return;
	}
	if (page === 'json') return void tabs.openView('settings-json', 'Settings (JSON)');
	at(tabs.openView('settings', 'Settings').id);
}
