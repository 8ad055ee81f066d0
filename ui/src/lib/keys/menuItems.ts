// The application event "menu" that a native menu could send: item ids mapped to the page's
// commands. Nothing emits it on Linux.
export interface MenuItemTarget {
	projectOpen(): boolean;
	runCommand(id: string): void;
	openView(view: string, title: string): void;
	checkUpdates(): void;
	closeProject(): void;
	newWindow(): void;
	newProject(): void;
	openProject(id: string): void;
	setMode(mode: 'docs' | 'editor' | 'form'): void;
}

const PROJECT_COMMANDS: Record<string, string> = {
	new_request: 'request.new',
	open_folder: 'folder.open',
	save_request: 'request.save',
	close_tab: 'tab.close',
	toggle_sidebar: 'panel.left',
	toggle_response: 'panel.bottom'
};
const MODES: Record<string, 'docs' | 'editor' | 'form'> = { mode_docs: 'docs', mode_editor: 'editor', mode_form: 'form' };

function actionOf(item: string, t: MenuItemTarget): (() => void) | null {
	const anyTime: Record<string, () => void> = {
		settings: () => t.runCommand('settings.open'),
		zoom_in: () => t.runCommand('zoom.in'),
		zoom_out: () => t.runCommand('zoom.out'),
		zoom_reset: () => t.runCommand('zoom.reset'),
		about: () => t.openView('about', 'About Morvane'),
		shortcuts: () => t.openView('shortcuts', 'Keyboard Shortcuts'),
		check_updates: () => t.checkUpdates(),
		close_project: () => t.closeProject(),
		new_window: () => t.newWindow(),
		new_project: () => t.newProject()
	};
	if (item in anyTime) return anyTime[item]!;
	if (item.startsWith('project:')) return () => t.openProject(item.slice('project:'.length));
	if (!t.projectOpen()) return null;
	if (item in PROJECT_COMMANDS) return () => t.runCommand(PROJECT_COMMANDS[item]!);
	if (item in MODES) return () => t.setMode(MODES[item]!);
	return null;
}

/** Handles one menu item; false when the item is ignored. */
export function handleMenuItem(item: string, target: MenuItemTarget): boolean {
	const action = actionOf(item, target);
	action?.();
	return action !== null;
}
