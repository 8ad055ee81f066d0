// A WebDriver client over fetch: the few endpoints the end-to-end tests use.

import { spawnSync } from 'node:child_process';
import { basename } from 'node:path';

export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const COMMAND_LIMIT_MS = 90_000;
// A screenshot waits for the page's next paint, which comes within a frame or two of asking.
const SHOT_LIMIT_MS = 5_000;
const SHOT_ATTEMPTS = 2;
// A command slower than this is named in the run's output: a file stopped at its time limit
// reports nothing of where it stood.
const SLOW_COMMAND_MS = 15_000;
const testFile = basename(process.argv[1] ?? 'e2e');
// Without accelerated compositing (no GPU) WebKit takes a screenshot at the page's next paint, and
// an idle page never paints again. While a shot is pending the page repaints a root outline whose
// alpha rounds to nothing; the ticks tell a missed shot's log whether the page's timers ran.
const REPAINT_START = `clearInterval(window.__e2eRepaint); window.__e2eRepaintTicks = 0;
window.__e2eRepaint = setInterval(() => {
	window.__e2eRepaintTicks++;
	const style = document.documentElement.style;
	style.outlineOffset = '-1px';
	style.outline = style.outline.includes('0.002') ? '1px solid rgba(0, 0, 0, 0.001)' : '1px solid rgba(0, 0, 0, 0.002)';
}, 50);
const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));`;
const REPAINT_STOP = `clearInterval(window.__e2eRepaint); window.__e2eRepaint = undefined; document.documentElement.style.outline = ''; document.documentElement.style.outlineOffset = '';
return [document.visibilityState, document.hasFocus(), window.__e2eRepaintTicks];`;
// The X display each driver's application runs on, for a shot the driver never answers.
const displays = new Map();

/** Lets the sessions of the driver at `base` take a shot of `display` when the driver takes none. */
export function shotsFallBackTo(base, display) {
	displays.set(base, display);
}

export class WebDriverError extends Error {}

export class Session {
	constructor(base, id) {
		this.base = base;
		this.id = id;
	}

	static async create(base, capabilities) {
		const value = await request(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
		return new Session(base, value.sessionId);
	}

	command(method, path, body, limitMs = COMMAND_LIMIT_MS) {
		return request(this.base, method, `/session/${this.id}${path}`, body, limitMs);
	}

	delete() {
		return request(this.base, 'DELETE', `/session/${this.id}`);
	}

	title() {
		return this.command('GET', '/title');
	}

	windowRect() {
		return this.command('GET', '/window/rect');
	}

	navigate(url) {
		return this.command('POST', '/url', { url });
	}

	refresh() {
		return this.command('POST', '/refresh', {});
	}

	execute(script, args = []) {
		return this.command('POST', '/execute/sync', { script, args });
	}

	// The script's last argument is the callback it answers through.
	executeAsync(script, args = []) {
		return this.command('POST', '/execute/async', { script, args });
	}

	windowHandle() {
		return this.command('GET', '/window');
	}

	windowHandles() {
		return this.command('GET', '/window/handles');
	}

	switchToWindow(handle) {
		return this.command('POST', '/window', { handle });
	}

	async find(selector) {
		const value = await this.command('POST', '/element', { using: 'css selector', value: selector });
		return value[ELEMENT];
	}

	text(element) {
		return this.command('GET', `/element/${element}/text`);
	}

	// A toast or a transition passing over the element takes the click, and a panel still laying
	// out can leave it without a point in view for a frame; the driver then clicks nothing, so
	// waiting it out as a user would is safe.
	async click(element) {
		const deadline = Date.now() + 5_000;
		for (;;) {
			try {
				return await this.command('POST', `/element/${element}/click`, {});
			} catch (error) {
				if (!/intercepted|not interactable/.test(error.message) || Date.now() > deadline) throw error;
				await new Promise((resolve) => setTimeout(resolve, 100));
			}
		}
	}

	// Under load the driver at times misses the paint it waits for and never answers, even while
	// the page repaints, and a shot asked again comes at times, at times not. The
	// picture is a record of the run, not a check, so at the end the display's own stands in.
	async screenshot() {
		for (let attempt = 1; ; attempt++) {
			await this.executeAsync(REPAINT_START).catch(() => {});
			let failure;
			const shot = await this.command('GET', '/screenshot', undefined, SHOT_LIMIT_MS).catch((error) => void (failure = error));
			const page = await this.execute(REPAINT_STOP).catch((error) => error.message);
			if (!failure) return Buffer.from(shot, 'base64');
			if (failure.name !== 'TimeoutError') throw failure;
			console.log(`e2e: ${testFile}: no screenshot in ${SHOT_LIMIT_MS / 1000} s (page: ${JSON.stringify(page)})`);
			if (attempt < SHOT_ATTEMPTS) continue;
			const display = displays.get(this.base);
			const taken = display && spawnSync('import', ['-display', display, '-window', 'root', 'png:-'], { maxBuffer: 64 << 20 });
			if (taken?.status !== 0) throw failure;
			console.log(`e2e: ${testFile}: the screenshot is the display's`);
			return taken.stdout;
		}
	}
}

async function request(base, method, path, body, limitMs = COMMAND_LIMIT_MS) {
	const started = Date.now();
	try {
		return await exchange(base, method, path, body, limitMs);
	} finally {
		const took = Date.now() - started;
		if (took > SLOW_COMMAND_MS) console.log(`e2e: ${testFile}: ${method} ${path.replace(/^\/session\/[^/]+/, '')} took ${Math.round(took / 1000)} s`);
	}
}

async function exchange(base, method, path, body, limitMs) {
	// A command the page never answers fails its test instead of stalling the whole run.
	const response = await fetch(base + path, {
		method,
		signal: AbortSignal.timeout(limitMs),
		headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
		body: body === undefined ? undefined : JSON.stringify(body)
	});
	const text = await response.text();
	let value;
	try {
		value = JSON.parse(text).value;
	} catch {
		throw new WebDriverError(`${method} ${path} answered ${response.status} with no JSON: ${text}`);
	}
	if (!response.ok) {
		throw new WebDriverError(`${method} ${path}: ${value?.error ?? response.status}: ${value?.message ?? text}`);
	}
	return value;
}

// Asks `probe` until it answers something other than undefined, null or false; fails naming `what`
// once `limitMs` went by without that.
export async function until(what, probe, limitMs = 30_000) {
	const deadline = Date.now() + limitMs;
	let last;
	for (;;) {
		try {
			const value = await probe();
			if (value !== undefined && value !== null && value !== false) return value;
		} catch (error) {
			last = error;
		}
		if (Date.now() > deadline) {
			console.log(`e2e: ${testFile}: gave up waiting for ${what}`);
			throw new Error(`gave up waiting for ${what}${last ? `: ${last.message}` : ''}`);
		}
		await new Promise((resolve) => setTimeout(resolve, 100));
	}
}
