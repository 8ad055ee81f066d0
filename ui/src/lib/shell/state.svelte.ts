// The main window's navigator, tied to the left region.
import { NavigatorState } from '$lib/layout/navigator.svelte';
import { regions } from '$lib/layout/regions.svelte';

export const navigator = new NavigatorState(() => regions.open('left', true));

/** The new-project dialog: it asks for the project's name, then for its folder. */
class NewProjectDialog {
	open = $state(false);
	name = $state('');

	show(): void {
		this.name = '';
		this.open = true;
	}
}

export const newProject = new NewProjectDialog();
