// The application as the page benchmarks drive it: started by the driver on the desktop, with a
// project of its own open on a new request.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { appCapabilities } from '../../tests/e2e/support/desktop.mjs';
import { pageSteps } from '../../tests/e2e/support/page.mjs';
import { Session, until } from '../../tests/e2e/support/webdriver.mjs';

/** Answers the session, its page steps and the project's folder; `held.session` is set at once, for the caller's cleanup. */
export async function openOnNewRequest(desktop, logDir, held) {
	const session = await Session.create(desktop.driverUrl, appCapabilities);
	held.session = session;
	const page = pageSteps(session, logDir, 'bench');
	await until('the page', () => session.execute('return !!window.__MORVANE_E2E__;'));
	const folder = join(desktop.scratch, 'bench');
	mkdirSync(folder, { recursive: true });
	await page.openProject('bench', 'Bench', folder);
	await page.clickOn('button[aria-label="New request"]');
	return { session, page, folder };
}
