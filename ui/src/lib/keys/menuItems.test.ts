import { expect, it } from 'vitest';
import { handleMenuItem, type MenuItemTarget } from './menuItems';

function target(projectOpen: boolean): MenuItemTarget & { log: string[] } {
	const log: string[] = [];
	return {
		log,
		projectOpen: () => projectOpen,
		runCommand: (id) => log.push(`run ${id}`),
		openView: (view) => log.push(`view ${view}`),
		checkUpdates: () => log.push('updates'),
		closeProject: () => log.push('close'),
		newWindow: () => log.push('window'),
		newProject: () => log.push('new project'),
		openProject: (id) => log.push(`project ${id}`),
		setMode: (mode) => log.push(`mode ${mode}`)
	};
}

it.each([
	['settings', false, 'run settings.open'],
	['zoom_out', false, 'run zoom.out'],
	['about', false, 'view about'],
	['shortcuts', false, 'view shortcuts'],
	['check_updates', false, 'updates'],
	['project:p-7', false, 'project p-7'],
	['new_project', false, 'new project'],
	['toggle_sidebar', true, 'run panel.left'],
	['save_request', true, 'run request.save'],
	['mode_docs', true, 'mode docs'],
	['toggle_sidebar', false, undefined],
	['mode_form', false, undefined],
	['unknown', true, undefined]
])('menu item %s (project open %s) does %s', (item, open, action) => {
	const t = target(open);
	expect(handleMenuItem(item, t)).toBe(action !== undefined);
	expect(t.log[0]).toBe(action);
});
