// "Open folder", which the projects screen offers as the workspace does.
import { projects } from '$lib/projects/projects.svelte';
import { toast } from './toast';

/** "Open folder": the chosen folder opens as a project of its own, or as the project that has it. */
export async function openFolder(pick: () => Promise<string | null>): Promise<void> {
	const folder = await pick();
	if (folder === null) return;
	if ((await projects.openFolder(folder)) === null) toast.error(`Couldn't open ${folder}: there is no folder there.`);
}
