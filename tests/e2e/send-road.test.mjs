// The send road in the real application against a loopback server this test starts: a GET and a
// POST with a JSON body shown with status, timings, headers and a pretty body, the body saved to
// a file, the body filtered, a large body shown, filtered and searched, a slow request stopped, the Diff tab's bases on a second send, and a
// server-sent-events stream.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('send-road');

const USERS = [
	{ id: 1, name: 'Ada', roles: ['admin'] },
	{ id: 2, name: 'Grace', roles: [] }
];
// Past the size from which a body shows its first rows before it is parsed.
const MANY = Array.from({ length: 5000 }, (_, i) => ({ id: i, name: i === 4321 ? 'Ada' : `user-${i}`, note: 'a row long enough to make the body large' }));

// Past the size from which the shell hands a body over through the page scheme rather than in the
// answer, with text that is not ASCII at its end.
const HUGE = `[${'{"note":"a row long enough to make the body large"},'.repeat(700_000)}{"last":"Grüße ✓"}]`;

// The loopback API: JSON, an echo, a request that never ends on its own, and event streams, one
// of which never ends.
let endlessClosed = false;
function startApi() {
	const server = createServer((req, res) => {
		const url = new URL(req.url, 'http://x');
		if (url.pathname === '/users') {
			res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': 'r-42' });
			return res.end(JSON.stringify(USERS));
		}
		if (url.pathname === '/many') {
			res.writeHead(200, { 'content-type': 'application/json' });
			return res.end(JSON.stringify(MANY));
		}
		if (url.pathname === '/huge') {
			res.writeHead(200, { 'content-type': 'application/json' });
			return res.end(HUGE);
		}
		if (url.pathname === '/echo') {
			let body = '';
			req.on('data', (c) => (body += c));
			return req.on('end', () => {
				res.writeHead(201, { 'content-type': 'application/json' });
				res.end(JSON.stringify({ method: req.method, contentType: req.headers['content-type'], received: JSON.parse(body || 'null') }));
			});
		}
		if (url.pathname === '/slow') {
			const timer = setTimeout(() => res.end('late'), 60_000);
			return res.on('close', () => clearTimeout(timer));
		}
		if (url.pathname === '/events') {
			res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
			let n = 0;
			const timer = setInterval(() => {
				n++;
				res.write(`event: tick\nid: ${n}\ndata: {"n":${n}}\n\n`);
				if (n === 3) {
					clearInterval(timer);
					res.end();
				}
			}, 150);
			return res.on('close', () => clearInterval(timer));
		}
		if (url.pathname === '/events-endless') {
			res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
			let n = 0;
			const timer = setInterval(() => res.write(`event: tick\nid: ${++n}\ndata: {"n":${n}}\n\n`), 100);
			return res.on('close', () => {
				clearInterval(timer);
				endlessClosed = true;
			});
		}
		res.writeHead(404).end();
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

let desktop;
let session;
let api;
let base;
let page;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	api = await startApi();
	base = `http://127.0.0.1:${api.address().port}`;
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'send');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	api?.closeAllConnections();
	api?.close();
});

const response = '[data-region="bottom"] [data-panel="response"]';

async function newRequest(url) {
	await page.clickOn('button[aria-label="New request"]');
	await page.typeInto('input[aria-label="URL"]', url, { clear: true });
}

async function send() {
	await page.clickOn('button[title="Send (Ctrl+Enter)"]');
}

// An empty call is refused for its arguments when the command exists, and as unknown when not.
const hasCommand = (name) =>
	page.inPage(`try { await e2e.invoke(args[0], {}); return true; } catch (e) { return !String(e).includes('not found'); }`, [name]);

// The shown body with its layout white space made single blanks.
const bodyText = async () => (await page.textOf(`${response} [data-tab-content="body"]`)).replace(/\s+/g, ' ').trim();

const statusShown = (status) =>
	until(`status ${status}`, async () => (await page.textOf(`${response} [data-status]`)).trim() === String(status));

test('a project sends a GET and a POST, saves a body, stops a slow request and streams events', async (t) => {
	if (!(await hasCommand('send_request'))) return t.skip('this build has no native send commands');
	try {
		await sendRoad(t);
	} catch (error) {
		// What the window showed when a step failed.
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

async function sendRoad(t) {
	const folder = join(desktop.scratch, 'shop');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-send', 'Shop API', folder);

	// A GET: status, duration, size, headers and the pretty body.
	await newRequest(`${base}/users`);
	await send();
	await statusShown(200);
	const line = await page.textOf(`${response} [data-view="response-line"]`);
	assert.match(line, /\d+ ms/);
	assert.match(line, /\d+ B/);
	const pretty = await bodyText();
	assert.match(pretty, /\[ \{ "id": 1, "name": "Ada", "roles": \[ "admin" \] \}/);
	await page.shot('01-get-body');

	// The body filter keeps one field of the matching user; closing it shows the whole body again.
	await page.clickOn(`${response} button[title="Filter"]`);
	await page.typeInto(`${response} input[data-body-filter]`, '[*].name ~ ada');
	const filtered = await until('the filtered body', async () => {
		const text = await bodyText();
		return text.includes('1 match') && text;
	});
	assert.match(filtered, /\[ \{ "name": "Ada" \}, null \]/);
	assert.doesNotMatch(filtered, /admin|Grace/);
	await page.shot('01b-get-filtered');
	await page.clickOn(`${response} button[title="Filter"]`);
	await until('the whole body again', async () => (await bodyText()) === pretty);
	await page.clickOn(`${response} [data-tab="headers"]`);
	assert.match(await page.textOf(`${response} [data-tab-content="headers"]`), /x-request-id\s*r-42/);
	await page.clickOn(`${response} [data-tab="timeline"]`);
	assert.match(await page.textOf(`${response} [data-tab-content="timeline"]`), /Total/);
	await page.shot('02-get-timeline');

	// The body goes to a file through the save flow; the native save dialog is answered here.
	const target = join(folder, 'users.json');
	await page.inPage(`e2e.saveDialog.pick = async (title, name) => { window.__saveAsked = [title, name]; return args[0]; };`, [target]);
	await page.clickButton(response, 'Save response');
	const saved = await until('the save toast', async () => {
		const text = await page.textOf('[data-sonner-toast]');
		return text.includes('Saved') && text.trim();
	});
	assert.match(saved, /^Saved \d[\d,.]* bytes \(\d+ B\) to users\.json/);
	assert.deepEqual(JSON.parse(readFileSync(target, 'utf8')), USERS);
	assert.deepEqual(await session.execute('return window.__saveAsked;'), ['Save response', 'users.json']);

	// A POST with a JSON body.
	await newRequest(`${base}/echo`);
	await session.execute(`const s = document.querySelector('select[aria-label="Method"]'); s.value = 'POST'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
	await page.clickButton('[aria-label="Request sections"]', 'Body');
	await session.execute(`[...document.querySelectorAll('[aria-label="Body kind"] label')].find((l) => l.textContent.trim() === 'Text').querySelector('input').click();`);
	await page.typeInEditor('[aria-label="Body"]', '{"name":"Linus"}');
	await until('the typed body', async () => (await page.editorText('[aria-label="Body"]')) === '{"name":"Linus"}');
	await send();
	await statusShown(201);
	assert.match(await bodyText(), /"method": "POST", "contentType": "application\/json", "received": \{ "name": "Linus" \}/);
	await page.shot('03-post-body');

	// A large body: its folds come once it is parsed away from the page, and the filter reads it.
	await newRequest(`${base}/many`);
	await send();
	await statusShown(200);
	const folds = await until('the folds of the large body', async () => {
		const text = await bodyText();
		return text.includes('Collapse all') && text;
	});
	assert.match(folds, /\[ \{ "id": 0, "name": "user-0", "note": "a row long enough to make the body large" \}/);
	await page.clickOn(`${response} button[title="Filter"]`);
	await page.typeInto(`${response} input[data-body-filter]`, '[*].name ~ ada');
	assert.match(await until('the filtered large body', async () => {
		const text = await bodyText();
		return text.includes('1 match') && text;
	}), /\[ null, null,/);
	await page.clickOn(`${response} button[title="Filter"]`);
	await until('the large body again', async () => (await bodyText()).includes('"name": "user-0"'));
	await page.shot('03b-large-body');

	// Find goes to its first match while the query is typed, far down the body; a later response
	// of the tab closes the bar.
	await page.clickOn(`${response} button[title="Find in response"]`);
	await page.typeInto(`${response} input[placeholder="Find in response…"]`, 'Ada');
	await until('the first match marked in view', () =>
		session.execute(`const mark = document.querySelector('${response} mark[data-active]');
			const box = mark?.closest('[data-virtual]')?.getBoundingClientRect();
			const at = mark?.getBoundingClientRect();
			return !!(mark && box && at.height > 0 && at.top >= box.top && at.bottom <= box.bottom);`)
	);
	assert.equal(await page.textOf(`${response} [data-find-count]`), '1 of 1');
	await page.shot('03c-find-first-match');
	await send();
	await until('the find bar to close over the next response', () => session.execute(`return !document.querySelector('${response} [data-find-bar]');`));
	await statusShown(200);

	// A body of many megabytes reaches the page whole, its last characters included.
	await newRequest(`${base}/huge`);
	await send();
	await statusShown(200);
	const huge = await session.execute(`const body = window.__MORVANE_E2E__.runStore.current.response.body; return [body.length, body.slice(-20)];`);
	assert.deepEqual(huge, [HUGE.length, HUGE.slice(-20)]);

	// A slow request: Stop replaces Send while it runs and cancels it.
	await newRequest(`${base}/slow`);
	await send();
	await page.visible('button[title="Stop this request"]');
	await page.visible(`${response} [data-view="response-loading"]`);
	await page.shot('04-slow-loading');
	await page.clickOn('button[title="Stop this request"]');
	await until('the cancelled state', async () => (await page.textOf(`${response} [data-view="response-empty"]`)).includes('Request cancelled.'));
	await page.visible('button[title="Send (Ctrl+Enter)"]');

	// The runs are in the History view; one of them reopens as a request and is sent again.
	await session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
	await page.typeInto('[role="dialog"] input', 'Show History');
	await until('the Show History entry', () =>
		session.execute(`const item = [...document.querySelectorAll('[role="dialog"] [data-command-item], [role="dialog"] [role="option"]')]
			.find((o) => o.textContent.trim() === 'Show History'); item?.click(); return !!item;`)
	);
	await page.visible('[data-view="history"][data-state="loaded"]');
	await until('the three runs', async () => {
		await session.execute(`document.querySelector('button[title="Refresh history"]')?.click();`);
		return (await session.execute(`return document.querySelectorAll('[data-run]').length;`)) >= 3;
	});
	const rows = await session.execute(`return [...document.querySelectorAll('[data-run]')].map((r) => r.textContent.replace(/\\s+/g, ' '));`);
	for (const path of ['/users', '/echo', '/slow']) assert.ok(rows.some((r) => r.includes(path)), `${path} in ${rows.join(' | ')}`);
	await page.shot('05-history');
	await session.execute(`[...document.querySelectorAll('[data-run] button')].find((b) => b.textContent.includes('/users')).click();`);
	await until('the reopened request', async () => (await session.execute(`return document.querySelector('input[aria-label="URL"]')?.value;`)) === `${base}/users`);
	await send();
	await statusShown(200);

	// The Diff tab of the second send: without a spec endpoint each base says why it has no baseline.
	await page.clickOn(`${response} [data-body-tab="diff"]`);
	for (const [base, empty] of [
		['example', "This response didn't come from a spec-bound endpoint, so there is no declared example to compare with."],
		['saved', "No examples saved on this endpoint yet — the Body tab's Save as example keeps one."],
		['passing', 'Run history is matched by method + URL from a spec-bound endpoint; this response has none.']
	]) {
		await page.clickOn(`${response} [data-diff-base="${base}"]`);
		await until(`the ${base} base`, async () => (await page.textOf(`${response} [data-diff-empty]`)) === empty);
	}
	await page.shot('06-diff-last-passing');

	// Another environment: the same request re-sent with its variables answers the same users.
	await page.inPage(`e2e.environments.add('Staging');`);
	await page.clickOn(`${response} [data-diff-base="environment"]`);
	await session.execute(`const s = document.querySelector('${response} select[data-diff-env]'); s.value = 'Staging'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
	assert.equal((await page.textOf(`${response} [data-diff-send]`)).trim(), 'Send there');
	await page.clickOn(`${response} [data-diff-send]`);
	await until('the re-sent baseline', async () => (await page.textOf(`${response} [data-diff-send]`)).trim() === 'Send again');
	const compared = (await page.textOf(`${response} [data-diff]`)).replace(/\s+/g, ' ');
	assert.match(compared, /identical This response is identical to the response from Staging/);
	assert.match(compared, /Left is the response from Staging, right is this response\. Re-sent through the same send path with Staging's variables — status 200\./);
	await page.shot('06b-diff-environment');

	// A request that accepts an event stream is streamed, its events listed as they arrive.
	if (!(await hasCommand('send_request_streaming'))) return t.diagnostic('this build has no streaming send: the stream step is left out');
	await newRequest(`${base}/events`);
	await page.clickButton('[aria-label="Request sections"]', 'Headers');
	await page.typeInto('input[aria-label="Header"]', 'Accept');
	await page.typeInto('input[data-kv-value]', 'text/event-stream');
	await send();
	await page.visible(`${response} [data-view="stream"]`);
	await until('three events', async () => (await page.textOf(`${response} [data-stream-count]`)) === '3 events');
	await until('the stream to close', async () => (await page.textOf(`${response} [data-stream-state]`)).trim() === '200');
	const events = await session.execute(`return [...document.querySelectorAll('${response} [data-sse-event]')].map((e) => e.textContent.replace(/\\s+/g, ' ').trim());`);
	assert.deepEqual(events, ['#1 event: tick id: 1 { "n": 1 }', '#2 event: tick id: 2 { "n": 2 }', '#3 event: tick id: 3 { "n": 3 }']);
	await page.shot('07-stream');
}

test('a reply typed as an event stream shows as a stream, though the request asked for no event stream', async () => {
	await page.withFailureShot(async () => {
		await newRequest(`${base}/events`);
		assert.deepEqual(await page.inPage('return e2e.tabs.active.doc.req.headers;'), {});
		await send();
		await page.visible(`${response} [data-view="stream"]`);
		await until('three events', async () => (await page.textOf(`${response} [data-stream-count]`)) === '3 events');
		const events = await session.execute(`return [...document.querySelectorAll('${response} [data-sse-event]')].map((e) => e.textContent.replace(/\\s+/g, ' ').trim());`);
		assert.deepEqual(events, ['#1 event: tick id: 1 { "n": 1 }', '#2 event: tick id: 2 { "n": 2 }', '#3 event: tick id: 3 { "n": 3 }']);
		assert.doesNotMatch(await page.textOf(response), /timed out/);
		await page.shot('08-stream-by-type');
	});
});

test('an endless reply typed as an event stream streams past the timeout until it is stopped', async () => {
	await page.withFailureShot(async () => {
		// A reply of another type still ends at the timeout.
		await newRequest(`${base}/slow`);
		await page.inPage('e2e.tabs.active.doc.req.settings = { timeoutMs: 1000 };');
		await send();
		await until('the timeout', async () => /Operation timed out after 1\d{3} milliseconds/.test(await page.textOf(response)));

		// The same request, with its timeout, to a stream that never ends.
		await page.typeInto('input[aria-label="URL"]', `${base}/events-endless`, { clear: true });
		assert.deepEqual(await page.inPage('return e2e.tabs.active.doc.req.settings;'), { timeoutMs: 1000 });
		assert.deepEqual(await page.inPage('return e2e.tabs.active.doc.req.headers;'), {});
		await send();
		await page.visible(`${response} [data-view="stream"]`);
		await until('events as they come', async () => Number((await page.textOf(`${response} [data-stream-count]`)).split(' ')[0]) >= 3);
		// Past the request's one-second timeout, the stream is still open and still counting.
		await new Promise((resolve) => setTimeout(resolve, 1500));
		assert.equal((await page.textOf(`${response} [data-stream-state]`)).trim(), 'streaming…');
		assert.ok(Number((await page.textOf(`${response} [data-stream-count]`)).split(' ')[0]) >= 15);
		await page.shot('09-endless-stream');
		await page.clickOn('button[title="Stop this request"]');
		await until('the stream to close', async () => (await page.textOf(`${response} [data-stream-state]`)).trim() === '200');
		await page.visible('button[title="Send (Ctrl+Enter)"]');
		await until('the server to see the connection go', () => endlessClosed);
		assert.doesNotMatch(await page.textOf(response), /timed out|cancelled/i);
		assert.equal(await page.inPage('return e2e.runStore.current.error;'), null);
		await page.shot('10-endless-stopped');
	});
});
