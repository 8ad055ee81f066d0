// A request from a cloned project whose file body lies outside the project is refused before any
// byte goes out; the user chooses that file in the GTK file picker from the error, and the send
// goes out with the file's bytes. A file chosen inside the project is kept relative to it. The dialog is GTK's own: the test finds it among the display's
// windows, keeps a picture of the whole display, and types the path into it as a keyboard would.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';
import { typeIntoWindow, windowTitles } from './support/x11.mjs';

const PAYLOAD = Buffer.concat([Buffer.from('bytes from outside the project\n'), Buffer.from([0, 1, 2, 254, 255])]);
const DIALOG = 'Choose file to send';

let app;
let api;
const received = [];

function startApi() {
	const server = createServer((req, res) => {
		const chunks = [];
		req.on('data', (c) => chunks.push(c));
		req.on('end', () => {
			received.push(Buffer.concat(chunks));
			res.writeHead(200, { 'content-type': 'text/plain' }).end(`received ${received.at(-1).length} bytes`);
		});
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

let project;
let outsideFile;
let insideFile;

before(async () => {
	api = await startApi();
	app = await openAppWindow('body-file-picks', 'picks');
	project = join(app.desktop.scratch, 'cloned-shop');
	const outside = join(app.desktop.scratch, 'outside');
	mkdirSync(join(project, 'data'), { recursive: true });
	insideFile = join(project, 'data', 'inside.bin');
	writeFileSync(insideFile, 'inside');
	mkdirSync(outside, { recursive: true });
	outsideFile = join(outside, 'payload.bin');
	writeFileSync(outsideFile, PAYLOAD);
	// As a repository would hand it over: the request names a file beside the project, not in it.
	writeFileSync(
		join(project, 'shop.yaml'),
		`formatVersion: 2
name: Cloned shop
requests:
  - name: Upload payload
    method: POST
    url: http://127.0.0.1:${api.address().port}/upload
    body:
      kind: file
      contentType: application/octet-stream
      content: ""
      filePath: ../outside/payload.bin
`
	);
	await app.page.openProject('e2e-picks', 'Cloned shop', project);
});

after(async () => {
	await app?.close();
	api?.closeAllConnections();
	api?.close();
});

// The whole display, dialog included: WebDriver's screenshot shows only the page.
function displayShot(name) {
	const shot = spawnSync('import', ['-display', app.desktop.display, '-window', 'root', join(app.artifacts, `picks-${name}.png`)], { stdio: 'ignore' });
	assert.equal(shot.status, 0, 'import took the display');
}

const response = '[data-region="bottom"] [data-panel="response"]';

test('an outside file body is refused until the user chooses it in the file picker, then goes out with its bytes', async () => {
	const { page, session } = app;
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="Independent requests"]');
		const tree = '[role="tree"][aria-label="Collections"]';
		await page.clickButton(tree, 'Cloned shop');
		await until('the request in the collection', () =>
			session.execute(`const b = [...document.querySelectorAll('${tree} [role="group"] button')].find((b) => b.textContent.includes('Upload payload')); b?.click(); return !!b;`)
		);
		await page.visible('input[aria-label="Request name"]');

		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		const error = await until('the refusal', async () => (await page.textOf(`${response} [data-error]`)).trim() || false);
		assert.equal(error, 'body failed: ../outside/payload.bin is outside the project; choose the file again to send it');
		assert.equal(received.length, 0, 'nothing reached the API');
		await page.shot('01-outside-file-refused');

		await page.clickButton(`${response} [data-view="response-error"]`, 'Choose file…');
		await until(`the dialog ${DIALOG}`, async () => (await windowTitles(app.desktop.display)).some((t) => t.includes(DIALOG)), 15_000);
		// GTK fills the folder's list a moment after the window maps.
		await new Promise((resolve) => setTimeout(resolve, 700));
		displayShot('02-file-picker');
		await typeIntoWindow(app.desktop.display, DIALOG, outsideFile);

		await until('the send', () => received.length > 0, 15_000);
		assert.equal(received.length, 1);
		assert.deepEqual(received[0], PAYLOAD);
		await until('the reply', async () => (await page.textOf(`${response} [data-status]`)).trim() === '200');
		assert.equal(await page.textOf(`${response} [data-error]`), '');
		await page.clickButton('[role="tablist"][aria-label="Request sections"]', 'Body');
		assert.equal(await session.execute(`return document.querySelector('input[placeholder="path/to/payload.bin"]').value;`), outsideFile);
		await page.shot('03-chosen-file-sent');

		// The pick is the app's, in its data folder: the project holds no record that could grant it.
		const data = join(app.desktop.scratch, 'data');
		const records = readdirSync(data).map((d) => join(data, d, 'picked-files.json')).filter((f) => existsSync(f));
		assert.equal(records.length, 1);
		assert.deepEqual(JSON.parse(readFileSync(records[0], 'utf8')).projects[project], [outsideFile]);
		assert.ok(!existsSync(join(project, 'picked-files.json')));
	});
});

test("the body's Choose file… keeps a file inside the project by its path from the project folder", async () => {
	const { page, session } = app;
	await page.withFailureShot(async () => {
		await page.clickButton('[role="tablist"][aria-label="Request sections"]', 'Body');
		await page.clickButton('[data-view="request-form"]', 'Choose file…');
		await until(`the dialog ${DIALOG}`, async () => (await windowTitles(app.desktop.display)).some((t) => t.includes(DIALOG)), 15_000);
		await new Promise((resolve) => setTimeout(resolve, 700));
		await typeIntoWindow(app.desktop.display, DIALOG, insideFile);
		await until('the relative path', async () =>
			(await session.execute(`return document.querySelector('input[placeholder="path/to/payload.bin"]').value;`)) === 'data/inside.bin'
		);
		await page.shot('04-inside-file-relative');
	});
});
