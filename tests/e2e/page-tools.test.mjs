// The page's tools in the real application: the command palette switching the theme, a
// rebound shortcut, completion in the settings JSON editor, and the update check against a
// loopback feed signed with a key made here, whose signed minimum version locks the window; and
// the secret scan warning after a request holding tokens was saved.

import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { bookshopProject, startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir();

// ---------------------------------------------------------------- a minisign key of the test's own

function minisignKey() {
	const { publicKey, privateKey } = generateKeyPairSync('ed25519');
	const id = randomBytes(8);
	const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
	const file = `untrusted comment: minisign public key\n${Buffer.concat([Buffer.from('Ed'), id, raw]).toString('base64')}\n`;
	return {
		pubkey: Buffer.from(file).toString('base64'),
		// A prehashed signature file, as the release process writes it.
		signatureFile(data, comment = 'timestamp:1 file:latest.json') {
			const sig = sign(null, createHash('blake2b512').update(data).digest(), privateKey);
			const global = sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey);
			return `untrusted comment: signature from minisign secret key\n${Buffer.concat([Buffer.from('ED'), id, sig]).toString('base64')}\ntrusted comment: ${comment}\n${global.toString('base64')}\n`;
		}
	};
}

const releaseKey = minisignKey();
const strangerKey = minisignKey();

// ---------------------------------------------------------------- the loopback update feed

const feed = { body: '', signature: '', signatureReads: 0 };
function publish(extra, signer = releaseKey) {
	const doc = {
		version: '0.2.0',
		notes: 'Faster sends.',
		pub_date: '2026-12-01T00:00:00Z',
		platforms: { 'linux-x86_64': { url: 'https://updates.invalid/morvane-0.2.0.AppImage', signature: releaseKey.signatureFile('package', 'timestamp:1 file:morvane-0.2.0.AppImage version:0.2.0') } },
		...extra
	};
	feed.body = JSON.stringify(doc);
	feed.signature = signer.signatureFile(feed.body);
}
publish({});

const server = createServer((request, response) => {
	if (request.url === '/latest.json') return response.end(feed.body);
	if (request.url === '/latest.json.minisig') {
		feed.signatureReads++;
		return response.end(feed.signature);
	}
	response.statusCode = 404;
	response.end();
});

let desktop;
let session;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	await new Promise((done) => server.listen(0, '127.0.0.1', done));
	desktop = await startDesktop({
		logDir: artifacts,
		env: {
			MORVANE_TEST_UPDATE_FEED: `http://127.0.0.1:${server.address().port}/latest.json`,
			MORVANE_TEST_UPDATE_PUBKEY: releaseKey.pubkey
		}
	});
	session = await Session.create(desktop.driverUrl, appCapabilities);
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	server.close();
});

// ---------------------------------------------------------------- page helpers

const shot = async (name) => {
	await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
	writeFileSync(join(artifacts, `tools-${name}.png`), await session.screenshot());
};
const visible = (selector) => until(selector, () => session.find(selector));
const gone = (selector) =>
	until(`${selector} to go`, async () => (await session.execute(`return !document.querySelector(${JSON.stringify(selector)});`)) || false);
const textOf = (selector) => session.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? '';`);
const clickOn = async (selector) => session.click(await visible(selector));
const clickText = (selector, text) =>
	until(`${selector} “${text}”`, () =>
		session.execute(
			`const b = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)});
			b?.click(); return !!b;`
		)
	);

const KEY = { ctrl: '\uE009', alt: '\uE00A', shift: '\uE008', enter: '\uE007', home: '\uE011', end: '\uE010' };
// Real key presses through the driver: modifiers held down around the keys.
async function press(...keys) {
	const down = keys.map((k) => ({ type: 'keyDown', value: KEY[k] ?? k }));
	const up = [...keys].reverse().map((k) => ({ type: 'keyUp', value: KEY[k] ?? k }));
	await session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
}
async function type(text) {
	const actions = [...text].flatMap((c) => [{ type: 'keyDown', value: c }, { type: 'keyUp', value: c }]);
	await session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
}
const isDark = () => session.execute(`return document.documentElement.classList.contains('dark');`);

const typeInto = async (selector, text) => session.command('POST', `/element/${await visible(selector)}/value`, { text });

// The entry with the label is the palette's first match; Enter runs it.
async function paletteRun(label) {
	await press('ctrl', 'k');
	await typeInto('[data-command-input]', label);
	await until(`the entry “${label}”`, async () => (await textOf('[data-command-item][data-selected]')).trim() === label);
	await press('enter');
	await gone('[data-command-input]');
}

const seedProject = (folder) =>
	session.executeAsync(
		`const done = arguments[arguments.length - 1];
		const call = (cmd, args) => window.webkit.messageHandlers.morvane.postMessage(JSON.stringify({ cmd, args })).then(JSON.parse);
		(async () => {
			await call('project_trust_set', { workspaceDir: arguments[0], trusted: true });
			const { ok: rid } = await call('plugin:store|load', { path: 'projects.json' });
			const project = { id: 'e2e-tools', name: 'Tools', folder: arguments[0], createdAt: Date.now(), lastOpenedAt: Date.now() };
			await call('plugin:store|set', { rid, key: 'projects', value: [project] });
			await call('plugin:store|set', { rid, key: 'activeProjectId', value: 'e2e-tools' });
			await call('plugin:store|save', { rid });
			localStorage.setItem('morvane-settings', JSON.stringify({ reopenLastProject: true, autoCheckUpdates: false }));
			done(true);
		})();`,
		[folder]
	);

test('the palette, a rebound shortcut, settings JSON completion and the update check', async () => {
	const folder = join(desktop.scratch, 'tools');
	mkdirSync(folder, { recursive: true });
	await visible('[data-view="projects"]');
	await seedProject(folder);
	await session.refresh();
	await visible('[data-region="status-bar"]');

	// The palette switches between the light and the dark theme.
	const dark = await isDark();
	const label = dark ? 'Switch to Light Theme' : 'Switch to Dark Theme';
	await press('ctrl', 'k');
	await typeInto('[data-command-input]', 'switch to');
	await until('the theme entry', async () => (await textOf('[data-command-item][data-selected]')).trim() === label);
	await shot('01-palette');
	await press('enter');
	await until('the theme to change', async () => (await isDark()) !== dark);
	await gone('[data-command-input]');

	// Search project moves to Ctrl+Alt+P in the Shortcuts view; the new chord opens the search.
	await paletteRun('Keyboard Shortcuts');
	await until('the Shortcuts view', async () => (await textOf('[data-region="editor"]')).includes('Click a shortcut to rebind it'));
	// Marked for a real click, which gives the recorder the keyboard focus.
	await session.execute(
		`const row = [...document.querySelectorAll('[data-region="editor"] span')].find((s) => s.textContent === 'Search project').parentElement;
		const chord = row.querySelector('button:last-of-type');
		chord.setAttribute('data-e2e-chord', '');
		chord.scrollIntoView({ block: 'center' });`
	);
	await clickOn('[data-e2e-chord]');
	await until('the recorder', async () => (await textOf('[data-region="editor"]')).includes('Press keys…'));
	await press('ctrl', 'alt', 'p');
	await until('the new chord', async () => (await textOf('[data-region="editor"]')).includes('Ctrl+Alt+P'));
	await shot('02-shortcut-rebound');
	await press('ctrl', 'alt', 'p');
	await visible('[data-view="search"]');
	await type('nothing here');
	await until('the empty search', async () => (await textOf('[data-view="search"]')).includes('No matches for “nothing here”.'));
	assert.match(await textOf('[data-search="line"]'), /^0 results · ↑↓ to move/);
	await shot('03-project-search');

	// The settings JSON editor offers the theme ids after "theme": ".
	await paletteRun('Open Settings (JSON)');
	await visible('[data-view="settings-json"] .monaco-editor');
	await clickOn('[data-view="settings-json"] .view-lines');
	await press('ctrl', 'home');
	await press('end');
	await press('enter');
	await type('"theme');
	await press('end');
	await type(': "git');
	await until('the theme suggestions', async () => (await textOf('.suggest-widget')).includes('github-light'));
	await shot('04-settings-json-completion');
	await press('\uE00C');
	await session.execute('document.activeElement?.blur();');

	// The settings search finds the proxy row by its password key; Enter reveals it.
	await paletteRun('Open Settings');
	await typeInto('[data-settings-search]', 'proxy password');
	await until('the one result', () =>
		session.execute(`const rows = [...document.querySelectorAll('[data-settings-results] [data-result]')].map((b) => [b.dataset.result, ...[...b.children].map((c) => c.textContent)]);
		return JSON.stringify(rows) === JSON.stringify([['proxyUrl', 'Proxy', 'Network']]);`)
	);
	await press('enter');
	await visible('[data-setting="proxyUrl"][data-highlighted]');
	await shot('05-settings-revealed');

	// A manual check finds the feed's newer version.
	await paletteRun('About Morvane');
	await visible('[data-view="about"]');
	await clickText('[data-view="about"] button', 'Check for updates');
	await until('the available update', async () => (await textOf('[data-about="status"]')).includes('Morvane 0.2.0 is available.'));
	assert.match(await textOf('[data-sonner-toaster]'), /Morvane 0\.2\.0 is available/);
	await shot('06-update-available');

	// A minimum version signed by another key changes nothing.
	publish({ minVersion: '0.2.0' }, strangerKey);
	const reads = feed.signatureReads;
	await session.refresh();
	await visible('[data-region="status-bar"]');
	await until('the feed signature to be read', async () => feed.signatureReads > reads);
	await new Promise((settle) => setTimeout(settle, 500));
	assert.equal(await session.execute(`return !!document.querySelector('[data-overlay="update-required"]');`), false);

	// Signed by the release key, it locks the window until the update.
	publish({ minVersion: '0.2.0' });
	await session.refresh();
	const overlay = await textOf('[data-overlay="update-required"]').then(async () => {
		await visible('[data-overlay="update-required"]');
		return textOf('[data-overlay="update-required"]');
	});
	assert.match(overlay, /Update required/);
	assert.match(overlay, /This version of Morvane \(0\.1\.0-preview\.11\) is no longer supported\. You must update to 0\.2\.0 or later to continue\./);
	await shot('07-update-required');
});

const toastWith = (text) =>
	until(`a toast saying ${text}`, async () =>
		session.execute(`return [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes(arguments[0]));`, [text])
	);
// The "Review" action of the newest toast with the text.
const review = (text) =>
	until(`the Review action of “${text}”`, () =>
		session.execute(
			`const toast = [...document.querySelectorAll('[data-sonner-toast]')].filter((t) => t.textContent.includes(arguments[0])).at(-1);
			const action = [...(toast?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === 'Review');
			action?.click(); return !!action;`,
			[text]
		)
	);
const findings = () =>
	session.execute(
		`return [...document.querySelectorAll('[data-dialog="secret-review"] [data-finding]')].map((li) => [...li.querySelector('div').children].map((d) => d.textContent.trim()));`
	);
const findingButton = (kind, label) =>
	session.execute(
		`[...document.querySelector(${JSON.stringify(`[data-dialog="secret-review"] [data-finding="${kind}"]`)}).querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]).click();`,
		[label]
	);

test('saving a request holding tokens warns after the save, and the review dismisses or allows them', async () => {
	// The window is no longer locked by a minimum version.
	publish({});
	const file = bookshopProject(desktop, 'scan');
	await seedProject(dirname(file));
	await session.refresh();
	await visible('[data-region="status-bar"]');

	await clickOn('button[aria-label="Independent requests"]');
	await clickOn('[role="tree"][aria-label="Collections"] > li > button');
	await until('the collection\'s List books', () =>
		session.execute(
			`const b = [...document.querySelectorAll('[role="tree"][aria-label="Collections"] [role="group"] button')].find((e) => e.textContent.includes('List books'));
			b?.click(); return !!b;`
		)
	);
	await until('the request tab', async () => (await textOf('[role="tab"][aria-selected="true"]')).trim() === 'List books');
	await session.execute(
		`[...document.querySelectorAll('[aria-label="Request sections"] [role="tab"]')].find((t) => t.textContent.trim().startsWith('Headers')).click();`
	);

	// Made up here, in the published formats of a GitHub token and an AWS access key id.
	const github = `ghp_${'Zq7Lm2Xv9K'.repeat(4)}`;
	const aws = 'AKIAQX7LM2ZV9K4TRW8E';
	for (const [name, value] of [['Authorization', `Bearer ${github}`], ['X-Api-Key', aws]]) {
		await session.execute(`document.querySelector('[data-region="editor"] tbody tr:last-child').setAttribute('data-e2e-row', arguments[0]);`, [name]);
		await typeInto(`[data-e2e-row="${name}"] input[aria-label="Header"]`, name);
		await typeInto(`[data-e2e-row="${name}"] input[data-kv-value]`, value);
	}
	await clickOn('button[title="Save (Ctrl+S)"]');

	// The save is not held up: the file holds both values before anything is reviewed.
	await toastWith('Request saved');
	await toastWith('2 possible secrets found in bookshop.yaml');
	const written = readFileSync(file, 'utf8');
	assert.ok(written.includes(github) && written.includes(aws));

	await review('2 possible secrets found in bookshop.yaml');
	// The dialog's code loads the first time it opens.
	const dialog = await until('the review dialog', async () => (await textOf('[data-dialog="secret-review"]')) || null);
	assert.match(dialog, /Possible secrets found/);
	assert.ok(dialog.includes(`These values in ${file} look like they could be secrets or personal data. This is advisory only — your save already completed.`));
	assert.deepEqual(await findings(), [
		['GitHub token', 'requests[0].headers.Authorization', 'ghp_••••••••••••••••••••Xv9K'],
		['AWS access key', 'requests[0].headers.X-Api-Key', 'AKIA••••••••••••RW8E']
	]);
	assert.ok(!dialog.includes(github) && !dialog.includes(aws), 'the dialog shows the values masked');
	await shot('08-secret-review');

	// Dismissing drops one finding; allowing the other closes the dialog.
	await findingButton('awsAccessKey', 'Dismiss');
	const labels = async () => JSON.stringify((await findings()).map(([label]) => label));
	await until('the GitHub token alone', async () => (await labels()) === '["GitHub token"]');
	await findingButton('githubToken', 'Always allow');
	await gone('[data-dialog="secret-review"]');

	// The next save warns about the dismissed finding only.
	await typeInto('input[aria-label="URL"]', '/all');
	await clickOn('button[title="Save (Ctrl+S)"]');
	await toastWith('1 possible secret found in bookshop.yaml');
	assert.match(readFileSync(file, 'utf8'), /books\/all/);
	await review('1 possible secret found in bookshop.yaml');
	await until('the dismissed finding alone', async () => (await labels()) === '["AWS access key"]');
	await shot('09-secret-review-after-allow');
});
