// The built-in tool bodies and the resources are entered in the intake's dispatch table with the
// first call an agent makes: a window that no agent drives never loads them.
import { setToolLoader } from './intake';

export function installAgentTools(): void {
	setToolLoader(() => import('./toolBodies').then((bodies) => bodies.enterAgentTools()));
}
