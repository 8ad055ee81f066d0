// One application window under its own desktop, with the page's steps, as a test file's before
// hook opens it; `close` ends the session and every process the desktop started.

import { mkdirSync } from 'node:fs';
import { appCapabilities, artifactsDir, startDesktop } from './desktop.mjs';
import { pageSteps } from './page.mjs';
import { Session, until } from './webdriver.mjs';
import { typeIntoWindow, windowTitles } from './x11.mjs';

const FOLDER_DIALOG = 'Open workspace folder';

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
	// Ctrl+O as a user presses it, and the folder typed into GTK's dialog; answers once the dialog has closed.
	// `press` opens the dialog in its own way (the keyboard's real keys).
	window.openFolder = async (folder, press) => {
		const dialogOpen = async () => (await windowTitles(desktop.display)).some((t) => t.includes(FOLDER_DIALOG));
		if (press) await press();
		else await window.session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'o', code: 'KeyO', ctrlKey: true, bubbles: true })); return true;`);
		await until(`the dialog ${FOLDER_DIALOG}`, dialogOpen, 15_000);
		// GTK fills the folder's list a moment after the window maps.
		await new Promise((resolve) => setTimeout(resolve, 700));
		await typeIntoWindow(desktop.display, FOLDER_DIALOG, folder, { dropCompletion: true });
		await until(`the dialog ${FOLDER_DIALOG} to close`, async () => !(await dialogOpen()), 15_000);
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

/**
 * A further main window as "New window" opens it, switched to once its page is up (and, with
 * `project`, once that project shows open there); answers its handle.
 */
export async function openSecondWindow(session, page, project) {
	const first = await session.windowHandle();
	await page.inPage(`await e2e.invoke('open_main_window', {});`);
	const second = await until('the second main window', async () => (await session.windowHandles()).find((h) => h !== first));
	await session.switchToWindow(second);
	await until('the second page', () => session.execute('return !!window.__MORVANE_E2E__;'));
	if (project !== undefined)
		await until('the project open there', () =>
			session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() === arguments[0];`, [project])
		);
	return second;
}
