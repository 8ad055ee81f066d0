// One application window under its own desktop, with the page's steps, as a test file's before
// hook opens it; `close` ends the session and every process the desktop started.

import { mkdirSync } from 'node:fs';
import { appCapabilities, artifactsDir, startDesktop } from './desktop.mjs';
import { pageSteps } from './page.mjs';
import { Session, until } from './webdriver.mjs';

// `env` adds variables to the application's environment (a test's own stand-in address).
export async function openAppWindow(name, prefix, env = {}) {
	const artifacts = artifactsDir(name);
	mkdirSync(artifacts, { recursive: true });
	const desktop = await startDesktop({ logDir: artifacts, env });
	const window = { artifacts, desktop, session: null, page: null };
	window.close = async () => {
		await window.session?.delete().catch(() => {});
		await desktop.stop();
	};
	try {
		window.session = await Session.create(desktop.driverUrl, appCapabilities);
		window.page = pageSteps(window.session, artifacts, prefix);
		await until('the page to hand its stores over', () => window.session.execute('return !!window.__MORVANE_E2E__;'));
		return window;
	} catch (error) {
		await window.close();
		throw error;
	}
}
