// The built-in tool bodies and the resources, entered in the intake's dispatch table.
import { intakeLinks, registerTools } from './intake';
import { endpointTools } from './endpointTools';
import { historyTools } from './historyTools';
import { projectTools } from './projectTools';
import { requestTools } from './requestTools';
import { resourceList, resourceRead } from './resources';
import { sendTools } from './sendTool';

let installed = false;

export function installAgentTools(): void {
	if (installed) return;
	installed = true;
	registerTools({ ...projectTools(), ...endpointTools(), ...requestTools(), ...sendTools(), ...historyTools() });
	intakeLinks.resources = { list: resourceList, read: resourceRead };
}
