// The built-in tool bodies and the resources, entered in the intake's dispatch table.
import { intakeLinks, registerTools } from './intake';
import { authTools } from './authTools';
import { chainTools } from './chainTools';
import { endpointTools } from './endpointTools';
import { historyTools } from './historyTools';
import { prerequisiteTools } from './prerequisiteTool';
import { projectTools } from './projectTools';
import { publishedToolBodies } from './publishedTools.svelte';
import { requestTools } from './requestTools';
import { resourceList, resourceRead } from './resources';
import { sendTools } from './sendTool';
import { specTools } from './specTools';

export function enterAgentTools(): void {
	registerTools({
		...projectTools(),
		...endpointTools(),
		...requestTools(),
		...sendTools(),
		...historyTools(),
		...authTools,
		...chainTools,
		...prerequisiteTools,
		...publishedToolBodies,
		...specTools
	});
	intakeLinks.resources = { list: resourceList, read: resourceRead };
}
