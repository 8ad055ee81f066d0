// The desktop the end-to-end tests run on: a private X server, WebKitWebDriver on a free
// loopback port, and a scratch home, so that nothing of the user's own session is touched.

import { spawn } from 'node:child_process';
import { copyFileSync, createWriteStream, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session, shotsFallBackTo, until } from './webdriver.mjs';

const DRIVER = '/usr/bin/WebKitWebDriver';
const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

/** The path of a peer script under tests/peers. */
export const peerPath = (name) => join(root, 'tests', 'peers', name);

/** Starts a peer that prints its port once listening; answers its process and port. */
export function startPeer(script) {
	const child = spawn('node', [peerPath(script), '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
	return new Promise((done, fail) => {
		child.stdout.on('data', (chunk) => {
			const found = /(\d+)/.exec(String(chunk));
			if (found) done({ child, port: Number(found[1]) });
		});
		child.on('exit', (code) => fail(new Error(`${script} ended with ${code}`)));
	});
}

// Where a run's screenshots and logs go; a test file may take a folder of its own.
export const artifactsDir = (...folder) => join(root, 'build', 'e2e-artifacts', ...folder);

/** The path of a built program under build/bin. */
export const builtProgram = (name) => join(root, 'build', 'bin', name);

// A WebDriver session on these starts the built application in its automation mode.
export const appCapabilities = {
	'webkitgtk:browserOptions': { binary: builtProgram('morvane'), args: ['--automation'] }
};

// Debian's plain WebKitGTK browser, for pages that are not the application's own: it navigates
// anywhere and sets no content security policy of its own.
export const miniBrowserCapabilities = {
	'webkitgtk:browserOptions': { binary: '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', args: ['--automation'] }
};

/** The desktop with the application started on it; `stop` ends the session, then the desktop. */
export async function startApp(logDir) {
	const desktop = await startDesktop({ logDir });
	const app = { desktop, session: null };
	// Ending the session closes the window, and with the last window the application ends.
	app.stop = async () => {
		await app.session?.delete().catch(() => {});
		await desktop.stop();
	};
	try {
		app.session = await Session.create(desktop.driverUrl, appCapabilities);
	} catch (error) {
		await desktop.stop();
		throw error;
	}
	return app;
}

// `env` adds variables to the application's environment (a test's own update feed).
export async function startDesktop({ logDir, env: extra = {} }) {
	// Inside the folder the runner script removes at its end, even when the run was stopped.
	const scratch = mkdtempSync(join(process.env.MORVANE_E2E_SCRATCH ?? tmpdir(), 'morvane-e2e-'));
	const processes = [];
	const desktop = { scratch, processes, stop: () => stopDesktop(desktop) };
	try {
		const display = await startXvfb(processes);
		desktop.display = display;
		const env = { ...scratchEnv(scratch, display), ...extra };
		const port = await freePort();
		const log = createWriteStream(join(logDir, 'webdriver.log'));
		// The driver starts the application, whose output lands in the same log.
		const driver = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
		processes.push(driver);
		driver.stdout.pipe(log);
		driver.stderr.pipe(log);
		desktop.driverUrl = `http://127.0.0.1:${port}`;
		shotsFallBackTo(desktop.driverUrl, display);
		await until('WebKitWebDriver to answer', async () => {
			if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${driver.exitCode}`);
			const status = await fetch(`${desktop.driverUrl}/status`);
			return status.ok && (await status.json()).value?.ready;
		}, 15_000);
		return desktop;
	} catch (error) {
		await stopDesktop(desktop);
		throw error;
	}
}

// A project folder in the scratch area holding a copy of the bookshop collection, so that saving
// never touches the repository's file; answers the copy's path.
export function bookshopProject(desktop, name) {
	const folder = join(desktop.scratch, name);
	mkdirSync(folder, { recursive: true });
	const file = join(folder, 'bookshop.yaml');
	copyFileSync(join(root, 'schema', 'tests', 'data', 'corpus', 'bookshop.yaml'), file);
	return file;
}

// Makes the scratch home's default browser a script that only writes down each address it is
// given, through the desktop's own handler lists, so a link the application opens can be
// followed by the test. Call it before the application starts; answers the addresses so far, and
// its `engineSettings` the web engine's settings the browser was started with (the app's own).
export function recordingBrowser(desktop) {
	const opened = join(desktop.scratch, 'opened-urls');
	const inherited = join(desktop.scratch, 'opened-env');
	const script = join(desktop.scratch, 'record-url');
	writeFileSync(script, `#!/bin/sh\nenv | grep '^JSC_' >> '${inherited}'\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
	const applications = join(desktop.scratch, 'data', 'applications');
	mkdirSync(applications, { recursive: true });
	const schemes = ['x-scheme-handler/http', 'x-scheme-handler/https'];
	writeFileSync(
		join(applications, 'e2e-browser.desktop'),
		`[Desktop Entry]\nType=Application\nName=Recording browser\nExec=${script} %u\nMimeType=${schemes.join(';')};\nNoDisplay=true\n`
	);
	writeFileSync(
		join(desktop.scratch, 'config', 'mimeapps.list'),
		`[Default Applications]\n${schemes.map((s) => `${s}=e2e-browser.desktop`).join('\n')}\n`
	);
	const lines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);
	return Object.assign(() => lines(opened), { engineSettings: () => lines(inherited) });
}

// Xvfb picks a free display itself and writes its number to the descriptor it was given.
// Without -noreset the server resets as its last client leaves, and an application started
// again at that moment, as a restart within a test does, finds no display to open.
function startXvfb(processes) {
	const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset'], {
		stdio: ['ignore', 'ignore', 'pipe', 'pipe']
	});
	processes.push(xvfb);
	return new Promise((resolve, reject) => {
		let output = '';
		let errors = '';
		xvfb.stderr.on('data', (chunk) => (errors += chunk));
		xvfb.stdio[3].on('data', (chunk) => {
			output += chunk;
			if (output.includes('\n')) resolve(`:${output.trim()}`);
		});
		xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}: ${errors.trim()}`)));
		xvfb.on('error', reject);
	});
}

/** The environment of a program started on `display` with its home and caches under `scratch`. */
export function scratchEnv(scratch, display) {
	const dir = (name) => {
		const path = join(scratch, name);
		mkdirSync(path, { recursive: true, mode: 0o700 });
		return path;
	};
	return {
		PATH: process.env.PATH,
		LANG: 'C.UTF-8',
		DISPLAY: display,
		HOME: dir('home'),
		XDG_CONFIG_HOME: dir('config'),
		XDG_DATA_HOME: dir('data'),
		XDG_CACHE_HOME: dir('cache'),
		XDG_STATE_HOME: dir('state'),
		XDG_RUNTIME_DIR: dir('runtime'),
		// No accessibility bus exists on the private display.
		NO_AT_BRIDGE: '1'
	};
}

export function freePort() {
	return new Promise((resolve, reject) => {
		const server = createServer();
		server.on('error', reject);
		server.listen(0, '127.0.0.1', () => {
			const { port } = server.address();
			server.close(() => resolve(port));
		});
	});
}

// The processes a process started, and theirs, from the kernel's lists of children; each thread
// keeps a list of its own.
export function descendants(pid) {
	let children = [];
	try {
		for (const task of readdirSync(`/proc/${pid}/task`)) {
			children.push(...readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
		}
	} catch {
		return children;
	}
	return children.flatMap((child) => [child, ...descendants(child)]);
}

// The fields after the command's closing parenthesis: state, parent, process group, ...
export function statFields(pid) {
	try {
		const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
		return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
	} catch {
		return null;
	}
}

// A process that ended but whose parent has not collected it yet counts as ended.
function alive(pid) {
	const fields = statFields(pid);
	return fields !== null && fields[0] !== 'Z';
}

// Every live process that runs with the scratch home, those whose parent is gone included: the
// application and its web processes inherit it from the driver.
function scratchProcesses(scratch) {
	const mark = `\0HOME=${join(scratch, 'home')}\0`;
	return readdirSync('/proc')
		.filter((name) => /^\d+$/.test(name) && Number(name) !== process.pid)
		.map(Number)
		.filter((pid) => {
			try {
				return `\0${readFileSync(`/proc/${pid}/environ`, 'utf8')}`.includes(mark) && alive(pid);
			} catch {
				return false;
			}
		});
}

export function commandOf(pid) {
	try {
		return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
	} catch {
		return String(pid);
	}
}

function signal(pid, name) {
	try {
		process.kill(pid, name);
	} catch {
		// already gone
	}
}

// Ends every process the desktop started, the application under the driver included, and any
// that outlived its parent. Their pipes are closed too: a process left holding one would keep the
// test file from ending.
export async function stopDesktop(desktop) {
	const started = desktop.processes.filter((child) => child.pid !== undefined);
	const listed = () => [
		...new Set([...started.flatMap((child) => [...descendants(child.pid).reverse(), child.pid]), ...scratchProcesses(desktop.scratch)])
	];
	for (const pid of listed()) signal(pid, 'SIGTERM');
	await until('the desktop processes to end', () => listed().every((pid) => !alive(pid)), 5_000).catch(() => {
		const stuck = listed().filter(alive);
		console.log(`e2e: ${stuck.map(commandOf).join(', ')} did not end on SIGTERM and were killed`);
		for (const pid of stuck) signal(pid, 'SIGKILL');
	});
	await until('the killed processes to end', () => listed().every((pid) => !alive(pid)), 5_000).catch(() => {});
	for (const child of started) {
		for (const stream of child.stdio) stream?.destroy();
		child.unref();
	}
	desktop.processes.length = 0;
	// The web process may still be writing its caches as it ends. What is left then goes with the
	// run's scratch folder, which the runner script removes.
	try {
		rmSync(desktop.scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
	} catch (error) {
		console.log(`e2e: the scratch home stays until the run ends: ${error.message}`);
	}
}
