// The application started under WebDriver for the page benchmarks, with an empty project open.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDesktop } from '../tests/e2e/support/desktop.mjs';
import { pageSteps } from '../tests/e2e/support/page.mjs';
import { Session, until } from '../tests/e2e/support/webdriver.mjs';

export const binary = join(resolve(dirname(fileURLToPath(import.meta.url)), '..'), 'build', 'bin', 'morvane');

/** Runs `body({ session, page, folder, desktop })` in a fresh application, then stops it; `env` adds to its environment. */
export async function withBenchApp(body, env = {}) {
	const logDir = mkdtempSync(join(tmpdir(), 'morvane-bench-'));
	process.env.MORVANE_E2E_SCRATCH ??= logDir;
	const desktop = await startDesktop({ logDir, env });
	let session;
	try {
		session = await Session.create(desktop.driverUrl, { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } });
		const page = pageSteps(session, logDir, 'bench');
		await until('the page', () => session.execute('return !!window.__MORVANE_E2E__;'));
		const folder = join(desktop.scratch, 'bench');
		mkdirSync(folder, { recursive: true });
		await page.openProject('bench', 'Bench', folder);
		await body({ session, page, folder, desktop });
	} finally {
		await session?.delete().catch(() => {});
		await desktop.stop();
		rmSync(logDir, { recursive: true, force: true });
	}
}
