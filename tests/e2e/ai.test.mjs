// The AI assistant in the real application against the Messages API stand-in on loopback:
// AI enabled and a key saved in the settings, a question streamed into the panel with the
// model's markup kept as text, a draft opened as an unsaved request tab, and the key removed
// again, which takes the panel back to its empty state. A JSON body autofills from a real
// earlier send to a loopback API, then with AI from that body and the endpoint.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

let app;
let page;
let standin;
let origin;
let api;
let base;

function startStandin() {
	const child = spawn('node', [join(root, 'tests', 'peers', 'anthropic-standin.mjs'), '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
	return new Promise((done, fail) => {
		child.stdout.once('data', (chunk) => done({ child, origin: `http://127.0.0.1:${String(chunk).trim()}` }));
		child.once('exit', (code) => fail(new Error(`the stand-in ended with ${code}`)));
	});
}

before(async () => {
	({ child: standin, origin } = await startStandin());
	api = createServer((req, res) => {
		req.resume();
		req.on('end', () => {
			res.writeHead(201, { 'content-type': 'application/json' });
			res.end('{"id":1}');
		});
	});
	await new Promise((done) => api.listen(0, '127.0.0.1', done));
	base = `http://127.0.0.1:${api.address().port}`;
	app = await openAppWindow('ai', 'ai', { MORVANE_TEST_ANTHROPIC_URL: origin });
	page = app.page;
});

after(async () => {
	await app?.close();
	standin?.kill();
	api?.closeAllConnections();
	api?.close();
});

// A new POST request to the loopback API with a text body, typed in when given.
async function newPost(body) {
	await page.clickOn('button[aria-label="New request"]');
	await page.typeInto('input[aria-label="URL"]', `${base}/users`, { clear: true });
	await app.session.execute(`const s = document.querySelector('select[aria-label="Method"]'); s.value = 'POST'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
	await page.clickButton('[aria-label="Request sections"]', 'Body');
	await app.session.execute(`[...document.querySelectorAll('[aria-label="Body kind"] label')].find((l) => l.textContent.trim() === 'Text').querySelector('input').click();`);
	if (body) {
		await page.typeInEditor('[aria-label="Body"]', body);
		await until('the typed body', async () => (await page.editorText('[aria-label="Body"]')) === body);
	}
}

const KEY = { ctrl: '\uE009', enter: '\uE007' };
async function press(...keys) {
	const down = keys.map((k) => ({ type: 'keyDown', value: KEY[k] ?? k }));
	const up = [...down].reverse().map((a) => ({ ...a, type: 'keyUp' }));
	await app.session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
}

async function paletteRun(label) {
	await press('ctrl', 'k');
	await page.typeInto('[data-command-input]', label);
	await until(`the entry “${label}”`, async () => (await page.textOf('[data-command-item][data-selected]')).trim() === label);
	await press('enter');
}

const panel = '[data-region="right"]';

// Clicks the button once the page has enabled it.
const clickWhenEnabled = (selector) =>
	until(`an enabled ${selector}`, () =>
		app.session.execute('const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;', [selector])
	);
const keyRow = '[data-setting="ai.key"]';

test('enable, save a key, ask, draft, autofill from history and with AI, remove the key', async () => {
	const folder = join(app.desktop.scratch, 'ai');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-ai', 'AI', folder);
	await page.withFailureShot(async () => {
		// AI on, then the key row; the saved key shows only as a mask.
		await page.clickOn('header button[aria-label="Settings"]');
		await page.clickOn('[data-section="ai"]');
		await page.clickOn('[data-setting="aiEnabled"] button[role="switch"]');
		await page.typeInto(`${keyRow} input[aria-label="Anthropic API key"]`, '  sk-standin  ');
		await page.clickButton(keyRow, 'Save');
		await page.visible(`${keyRow} [data-ai-key-mask]`);
		assert.equal((await page.textOf(`${keyRow} [data-ai-key-mask]`)).trim(), 'sk-ant-…');
		assert.equal(await app.session.execute('return document.body.innerHTML.includes("sk-standin");'), false);
		await page.shot('01-key-saved');

		// A question streams into the panel; the model's markup arrives as text.
		await paletteRun('Ask AI About This API…');
		await page.visible(`${panel} [data-ai-panel]`);
		await until('the question to have the focus', () => app.session.execute(`return document.activeElement?.getAttribute('aria-label') === 'Question';`));
		await page.typeInto(`${panel} textarea[aria-label="Question"]`, 'How do I create a user?');
		await clickWhenEnabled(`${panel} button[data-ai-ask]`);
		const answer = `${panel} [data-ai-answer]`;
		await until('the streamed answer', async () => (await page.textOf(answer)).includes('is required'));
		const html = await app.session.execute(`return document.querySelector(${JSON.stringify(answer)}).innerHTML;`);
		assert.match(html, /<code>POST \/users<\/code>/);
		assert.match(html, /<strong>create<\/strong>/);
		assert.match(html, /&lt;b&gt;name&lt;\/b&gt;/);
		assert.equal(await app.session.execute(`return document.querySelector(${JSON.stringify(answer)}).querySelector('b, a') === null;`), true);
		await page.shot('02-answer');

		// A question whose stream only pings is stopped from the panel: the text so far stays, no error.
		await page.inPage(`e2e.settings.update({ aiModel: 'pings' });`);
		await page.typeInto(`${panel} textarea[aria-label="Question"]`, 'Will this end?', { clear: true });
		await clickWhenEnabled(`${panel} button[data-ai-ask]`);
		await until('the first words', async () => (await page.textOf(answer)).includes('then pings'));
		await page.clickOn(`${panel} button[data-ai-stop]`);
		await until('the question to end', () =>
			app.session.execute(`return document.querySelector('${panel} button[data-ai-stop]') === null && document.querySelector('${panel} button[data-ai-ask]')?.textContent.trim() === 'Ask';`)
		);
		assert.equal((await page.textOf(answer)).trim(), 'then pings');
		assert.equal(await app.session.execute(`return document.querySelector('${panel} [data-ai-panel] [role="alert"]') === null;`), true);
		await page.shot('02b-stopped');
		await page.inPage(`e2e.settings.update({ aiModel: 'claude-opus-4-8' });`);

		// The header's link shows what connected agents did, in the same region.
		await page.clickButton(`${panel} [data-ai-panel]`, 'Agent activity →');
		await page.visible(`${panel} [data-panel="agent"]`);

		// A draft opens as a new unsaved tab; nothing is sent.
		await paletteRun('Draft a Request with AI…');
		await page.typeInto(`${panel} textarea[aria-label="Instruction"]`, 'create a user named Ada');
		await clickWhenEnabled(`${panel} button[data-ai-draft]`);
		await until('the drafted tab', () =>
			app.session.execute('return [...document.querySelectorAll("[role=tab]")].some((t) => t.textContent.includes("Create user"));')
		);
		await page.shot('03-draft-tab');

		// A real send of a JSON body, then a new request that autofills from it.
		await page.inPage('e2e.settings.update({ warnUnresolvedVars: false });');
		await newPost('{"name":"Linus"}');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('status 201', async () => (await page.textOf('[data-region="bottom"] [data-panel="response"] [data-status]')).trim() === '201');
		await newPost(null);
		await clickWhenEnabled('[data-region="editor"] button[data-autofill]');
		await until('the earlier body', async () => (await page.editorText('[aria-label="Body"]')) === '{"name":"Linus"}');
		await page.shot('04-autofilled');

		// Autofill with AI sends the endpoint, the earlier body and the current draft.
		await page.clickOn('[data-region="editor"] button[aria-label="More autofill options"]');
		await clickWhenEnabled('[data-region="editor"] button[data-autofill-ai]');
		await until('the AI body', async () => (await page.editorText('[aria-label="Body"]')) === '{"email":"ada@example.test"}');
		const sent = JSON.parse((await (await fetch(`${origin}/__last`)).json()).body).messages[0].content;
		assert.ok(sent.startsWith('<openapi>\nPreviously accepted bodies for this endpoint'), sent);
		assert.ok(sent.includes('\n--- accepted body 1 ('), sent);
		assert.ok(sent.includes(`\n</openapi>\n\nEndpoint: POST ${base}/users\n\n`), sent);
		assert.ok(sent.endsWith(`The user's current draft body (improve or replace):\n{"name":"Linus"}`), sent);
		await page.shot('05-autofilled-with-ai');

		// Removing the key takes the panel back to its empty state.
		await page.clickOn('header button[aria-label="Settings"]');
		await page.clickOn('[data-section="ai"]');
		await page.clickButton(keyRow, 'Remove');
		await page.visible(`${keyRow} input[aria-label="Anthropic API key"]`);
		await page.visible(`${panel} [data-ai-empty]`);
		await page.shot('04-key-removed');
	});
});
