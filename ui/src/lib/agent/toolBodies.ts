// Enters the tool bodies into the intake's dispatch table.
import { registerTools } from './intake';
import { authTools } from './authTools';
import { chainTools } from './chainTools';
import { prerequisiteTools } from './prerequisiteTool';
import { publishedToolBodies } from './publishedTools.svelte';
import { specTools } from './specTools';

let installed = false;

export function installToolBodies(): void {
	if (installed) return;
	installed = true;
	registerTools({ ...authTools, ...chainTools, ...prerequisiteTools, ...publishedToolBodies, ...specTools });
}
