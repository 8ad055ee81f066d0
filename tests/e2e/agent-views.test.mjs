// The agent views in the real window with the MCP SDK's client making real calls: the settings
// rows off and on, the copied mcpServers JSON connecting a second client, the palette's setup
// line, the skill card installing into the scratch home, the activity panel and its follow
// mode, the status-bar text, the Agent tools view and the Agent view pairing a denied approval.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { artifactsDir, startApp } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { until } from './support/webdriver.mjs';
import { callTool, startPetApi, writePetProject } from './support/agent-chains.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(root, 'tests/peers/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const artifacts = artifactsDir('agent-views');
let app;
let page;
let api;
let client;
let session;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	api = await startPetApi();
	app = await startApp(artifacts);
	session = app.session;
	page = pageSteps(session, artifacts, 'agent-views');
	await until('the page hooks', () => session.execute('return !!window.__MORVANE_E2E__?.regions;'));
	const folder = join(app.desktop.scratch, 'pets');
	writePetProject(folder, api.base);
	await page.openProject('e2e-agent-views', 'Pets', folder);
	await until('the pet endpoints', () => page.inPage(`return e2e.apiProviders.get('pets')?.endpoints.length >= 4;`));
	// What the page copies lands here; the private display has no clipboard owner to ask.
	await session.execute(`Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => { window.__copied = t; }, readText: async () => window.__copied ?? '' } }); return true;`);
});

after(async () => {
	await client?.close().catch(() => {});
	await app?.stop();
	api?.server.close();
});

const copied = () => session.execute('return window.__copied ?? null;');
const clearCopied = () => session.execute('window.__copied = null; return true;');
const text = (selector) => page.textOf(selector);
const has = (selector) => session.execute('return !!document.querySelector(arguments[0]);', [selector]);
const clickButton = (scope, label) =>
	until(`the button “${label}”`, () =>
		session.execute(
			`const b = [...document.querySelectorAll(arguments[0] + ' button')].find((e) => e.textContent.trim() === arguments[1] || e.title === arguments[1]);
			b?.click(); return !!b;`,
			[scope, label]
		)
	);

async function openAiSettings() {
	await page.inPage(`e2e.tabs.openView('settings', 'Settings'); return true;`);
	await page.clickOn('[data-view="settings"] [data-section="ai"]');
	await page.visible('[data-setting="agentAccess"]');
}

test('the agent rows show only the switch while access is off, and all of them once it is on', async () => {
	await openAiSettings();
	for (const id of ['agent.server', 'agent.tools', 'agent.token', 'agent.connect', 'agent.skill', 'agent.memory', 'agentApprovalMode']) {
		assert.equal(await has(`[data-setting="${id}"]`), false, id);
	}
	assert.equal(await has('[data-agent-button]'), false, 'no status-bar button while off');
	await page.shot('settings-off');

	await page.clickOn('button[aria-label="Enable agent access (MCP)"]');
	await until('the server line', async () => (await text('[data-agent-server-line]')).includes('Running on port'));
	for (const id of ['agent.server', 'agent.tools', 'agent.token', 'agentApprovalMode', 'agentProtectedEnvs', 'agentNotifications', 'agentApprovalTimeoutSecs', 'agent.connect', 'agent.skill', 'agent.memory']) {
		assert.ok(await has(`[data-setting="${id}"]`), id);
	}
	const token = await until('the stored token', () => page.inPage(`return await e2e.invoke('app_secret_get', { key: 'mcp.token' });`));
	assert.equal(await text('[data-agent-token]'), '•'.repeat(24));
	assert.ok((await text('[data-agent-snippet="Copy command"]')).includes('Bearer <token>'));
	assert.ok(!(await session.execute('return document.body.innerText;')).includes(token), 'the token is not on screen');
	await session.execute(`document.querySelector('[data-setting="agent.connect"]').scrollIntoView({ block: 'start' }); return true;`);
	await page.shot('settings-on');

	// The copied JSON, handed as is to a second client, connects.
	await clickButton('[data-setting="agent.connect"]', 'Copy JSON');
	const json = JSON.parse(await until('the copied JSON', copied));
	const server = json.mcpServers.morvane;
	assert.equal(server.headers.Authorization, `Bearer ${token}`);
	const second = new Client({ name: 'second-agent', version: '2.0' });
	await second.connect(new StreamableHTTPClientTransport(new URL(server.url), { requestInit: { headers: server.headers } }));
	assert.equal((await second.listTools()).tools.length, 40);
	await second.close();

	// The tools block lists the catalogue once opened.
	await page.clickOn('[data-setting="agent.tools"] button[aria-expanded]');
	await until('the built-in group', () => has('[data-tool-group="builtin"]'));
	assert.ok((await text('[data-setting="agent.tools"] button[aria-expanded]')).includes('Tools · 40'));
});

test("the palette copies the running server's setup line", async () => {
	await clearCopied();
	const { url } = await page.inPage(`return await e2e.invoke('mcp_status');`);
	const token = await page.inPage(`return await e2e.invoke('app_secret_get', { key: 'mcp.token' });`);
	await page.clickOn('footer button[title="Command palette"]');
	await page.typeInto('[data-command-input]', 'Copy MCP Setup');
	await until('the entry', async () => (await text('[data-command-item][data-selected]')).trim() === 'Copy MCP Setup for Claude Code');
	await session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: '\uE007' }, { type: 'keyUp', value: '\uE007' }] }] });
	assert.equal(await until('the copied line', copied), `claude mcp add --transport http morvane ${url} --header "Authorization: Bearer ${token}"`);
});

test('the skill card installs into the home folder, then reads Edited locally and asks before updating', async () => {
	await openAiSettings();
	await session.execute(`document.querySelector('[data-setting="agent.skill"]').scrollIntoView({ block: 'center' }); return true;`);
	await page.clickOn('[data-skill-install]');
	await until('the install message', async () => (await text('[data-skill-message]')).includes('new Claude Code sessions pick it up automatically'));
	await until('Up to date', async () => (await text('[data-skill-badge]')) === 'Up to date');
	const skill = join(app.desktop.scratch, 'home', '.claude', 'skills', 'morvane', 'SKILL.md');
	assert.ok(existsSync(skill));
	writeFileSync(skill, `${readFileSync(skill, 'utf8')}\nmy own note\n`);
	await page.clickOn('[data-view="settings"] [data-section="general"]');
	await page.clickOn('[data-view="settings"] [data-section="ai"]');
	await until('Edited locally', async () => (await text('[data-skill-badge]')) === 'Edited locally');
	await page.shot('skill-edited');
	await page.answerQuestions(false);
	await page.clickOn('[data-skill-install]');
	const [question] = await until('the question', async () => ((await page.questions()).length === 1 ? page.questions() : null));
	assert.match(question, /^The installed Morvane skill was edited/);
	assert.ok(readFileSync(skill, 'utf8').includes('my own note'), 'No installs nothing');
	await page.answerQuestions(true);
	await page.clickOn('[data-skill-install]');
	await until('Up to date again', async () => (await text('[data-skill-badge]')) === 'Up to date');
	assert.ok(!readFileSync(skill, 'utf8').includes('my own note'));
});

test('the activity panel lists calls and follows them; the status bar counts them', async () => {
	const { url } = await page.inPage(`return await e2e.invoke('mcp_status');`);
	const token = await page.inPage(`return await e2e.invoke('app_secret_get', { key: 'mcp.token' });`);
	client = new Client({ name: 'e2e-agent', version: '1.0' });
	await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
	await page.inPage(`e2e.agentCallLog.clear(); e2e.regions.open('right', true); e2e.regions.setActive('right', 'agent'); return true;`);
	await page.visible('[data-panel="agent"]');
	// Enough one-line rows to overflow the panel, so it can be scrolled away from the bottom; the
	// rate limit would make the later writes of this file wait for cards.
	await page.inPage(`e2e.settings.update({ agentCallsPerMinute: 0 }); return true;`);
	for (let i = 0; i < 60; i++) await callTool(client, 'list_environments');
	await until('the rows', async () => (await session.execute('return document.querySelectorAll("[data-activity-row=tool]").length;')) === 60);
	assert.equal(await text('[data-agent-button]'), 'e2e-agent · 60 calls');
	assert.ok(await session.execute('const l = document.querySelector("[data-agent-activity]"); return l.scrollHeight > l.clientHeight + 24;'));
	// Scrolled to the bottom while following; scrolled up, a new call is counted instead.
	assert.ok(await session.execute('const l = document.querySelector("[data-agent-activity]"); return l.scrollHeight - l.scrollTop - l.clientHeight <= 24;'));
	await session.execute('const l = document.querySelector("[data-agent-activity]"); l.scrollTop = 0; l.dispatchEvent(new Event("scroll")); return true;');
	await callTool(client, 'list_providers');
	// The call and the approval that let it run are both new events.
	await until('the jump button', async () => /^[1-9]\d* new · Jump to latest$/.test(await has('[data-jump-latest]') ? await text('[data-jump-latest]') : ''));
	await page.shot('activity-panel');
	await page.clickOn('[data-jump-latest]');
	assert.equal(await has('[data-jump-latest]'), false);
	assert.equal(await text('[data-agent-button]'), 'e2e-agent · 61 calls');
});

test('the Agent tools view lists a published provider', async () => {
	await page.inPage(`await e2e.apiProviders.setPublishOptions('pets', { enabled: true }); return true;`);
	await page.inPage(`e2e.tabs.openView('agent-tools', 'Agent tools'); return true;`);
	await until('findPets', () => has('[data-published-tool="findPets"]'));
	assert.ok((await text('[data-tools-provider="pets"] h2')).includes('Pets'));
	assert.match(await text('[data-tool-count]'), /^\d+ tools$/);
	await page.shot('agent-tools');
});

test('the Agent view pairs a denied approval with its published call and keeps the note', async () => {
	await page.inPage(`e2e.settings.update({ agentApprovalMode: 'ask' }); return true;`);
	let early = null;
	const { sessionId } = await callTool(client, 'start_session', { title: 'List the pets', goal: 'see the pairing' });
	const pending = callTool(client, 'findPets', { sessionId }).then((a) => (early = a));
	await until('the card', () => {
		if (early) throw new Error(`answered without a card: ${JSON.stringify(early)}`);
		return page.inPage(`return e2e.agentApprovals.pending.length === 1;`);
	});
	await page.inPage(`const [r] = e2e.agentApprovals.pending; e2e.agentApprovals.deny(r.id, 'use staging'); return true;`);
	const answer = await pending;
	assert.ok(answer.error?.includes('use staging'), JSON.stringify(answer));
	await page.clickOn('[data-agent-button]');
	const line = await until('the denied line', () =>
		session.execute(`return [...document.querySelectorAll('[data-agent-line]')].find((l) => l.querySelector('[data-line-result]')?.textContent === 'denied')?.dataset.agentLine ?? null;`)
	);
	// The approval went into its call: no separate "asked" line is left for it.
	assert.equal(await session.execute(`return [...document.querySelectorAll('[data-line-class="approval"]')].length;`), 0);
	await page.clickOn(`[data-agent-line="${line}"]`);
	await page.clickOn('[data-detail-tab="effect"]');
	await until('the note', async () => (await text('[data-detail-body]')).includes('The agent was told “denied by user: use staging”.'));
	await page.shot('agent-view');
	await page.inPage(`e2e.settings.update({ agentApprovalMode: 'auto' }); return true;`);
});

test('the Agent view names a session by its title once and a call that failed early by its failure', async () => {
	const { sessionId } = await callTool(client, 'start_session', { title: 'Order smoke test', goal: 'read the rows' });
	assert.ok(!(await callTool(client, 'findPets', { sessionId })).error);
	assert.ok(!(await callTool(client, 'end_session', { sessionId })).error);
	assert.match((await callTool(client, 'start_session', {})).error ?? '', /missing required argument: title/);
	await page.inPage(`e2e.tabs.openView('agent', 'Agent'); return true;`);
	await page.clickOn('[data-agent-tab="events"]');
	const rows = () =>
		session.execute(`return [...document.querySelectorAll('[data-line-class="session"]')].map((l) => [...l.querySelectorAll(':scope > span')].map((s) => s.textContent.trim()).filter(Boolean).join(' | '));`);
	const seen = await until('the session rows', async () => {
		const all = await rows();
		return all.some((r) => r.includes('missing required argument')) ? all : null;
	});
	assert.ok(seen.some((r) => /ended session \| "Order smoke test" \| 1 request/.test(r)), seen.join('\n'));
	assert.ok(seen.some((r) => /started session \| "Order smoke test"/.test(r)), seen.join('\n'));
	assert.ok(seen.some((r) => /started session \| missing required argument: title/.test(r)), seen.join('\n'));
	assert.ok(!seen.some((r) => r.includes('""') || r.includes('"start_session"')), seen.join('\n'));
	await page.shot('session-rows');
});

test('Replay of an agent write asks in a protected environment, and a recap copies as Markdown', async () => {
	const { sessionId } = await callTool(client, 'start_session', { title: 'Add a pet', goal: 'replay it' });
	const added = await callTool(client, 'addPet', { sessionId, body: { name: 'New' } });
	assert.ok(!added.error, JSON.stringify(added));
	await page.inPage(`const env = e2e.environments.add('prod'); e2e.environments.select({ source: 'project', name: env.name }); return true;`);
	await page.inPage(`e2e.tabs.openView('agent', 'Agent'); return true;`);
	await page.clickOn('[data-agent-tab="events"]');
	const line = await until('the addPet line', () =>
		session.execute(`return [...document.querySelectorAll('[data-agent-line]')].find((l) => l.textContent.includes('addPet') && l.querySelector('[data-line-result]')?.textContent === '200')?.dataset.agentLine ?? null;`)
	);
	await page.clickOn(`[data-agent-line="${line}"]`);
	await page.answerQuestions(false);
	await page.clickOn('[data-replay]');
	const [question] = await until('the replay question', async () => ((await page.questions()).length ? page.questions() : null));
	assert.equal(question, `Replay POST ${api.base}/pets in "prod"?\n\nAsking because protected environment "prod". It is sent as you, not as the agent.`);
	const sent = api.seen.length;
	await new Promise((r) => setTimeout(r, 300));
	assert.equal(api.seen.length, sent, 'No sends nothing');

	// Copy as cURL from the line's menu: the stored request, without the auth the app injects.
	await clearCopied();
	await session.execute(`document.querySelector('[data-agent-line="${line}"]').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true })); return true;`);
	await clickButton('[data-line-menu]', 'Copy as cURL');
	const curl = await until('the curl command', copied);
	assert.ok(curl.startsWith(`curl -X POST '${api.base}/pets'`), curl);
	assert.ok(!/authorization|cookie/i.test(curl), curl);

	await clearCopied();
	await page.clickOn('[data-agent-tab="session"]');
	await clickButton('[data-agent-session] [data-session-group]', 'Recap');
	await page.clickOn('[data-copy-recap]');
	const recap = await until('the recap', copied);
	assert.match(recap, /^### Agent session: e2e-agent 1\.0\n\n/);
	assert.ok(recap.endsWith('\n'));
	await page.shot('agent-session');

	// The Settings tab holds the same agent rows as the settings.
	await page.clickOn('[data-agent-tab="settings"]');
	await page.visible('[data-view="agent"] [data-setting="agent.connect"]');
	assert.ok(await has('[data-view="agent"] [data-setting="agentApprovalMode"]'));
	assert.equal(await has('[data-view="agent"] [data-setting="aiEnabled"]'), false);
});

test("Undo… of an agent's saved request removes it from the file; an edited one refuses with its text", async () => {
	await page.inPage(`e2e.settings.update({ agentApprovalMode: 'auto' }); return true;`);
	const file = join(app.desktop.scratch, 'pets', 'undo.yaml');
	const saved = await callTool(client, 'save_request', { request: { name: 'Undo me', method: 'GET', url: `${api.base}/pets/1` }, folder: 'undo' });
	assert.deepEqual(saved, { file: 'undo.yaml', index: 0, mode: 'created' });
	const kept = await callTool(client, 'save_request', { request: { name: 'Keep me', method: 'GET', url: `${api.base}/pets/2` }, folder: 'undo' });
	assert.equal(kept.mode, 'created', JSON.stringify(kept));
	// The user edits the second request after the agent saved it.
	writeFileSync(file, readFileSync(file, 'utf8').replace(`${api.base}/pets/2`, `${api.base}/pets/22`));

	await page.inPage(`e2e.tabs.openView('agent', 'Agent'); return true;`);
	await page.clickOn('[data-agent-tab="events"]');
	const lineOf = (name) =>
		until(`the save of ${name}`, () =>
			session.execute(`return [...document.querySelectorAll('[data-line-class="save"]')].find((l) => l.textContent.includes(arguments[0]))?.dataset.agentLine ?? null;`, [`"${name}"`])
		);

	const edited = await lineOf('Keep me');
	await session.execute(`document.querySelector('[data-agent-line="${edited}"]').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true })); return true;`);
	await clickButton('[data-line-menu]', 'Undo…');
	assert.equal(
		await until('the refusal', () => session.execute(`return document.querySelector('[data-undo-refusal]')?.textContent ?? null;`)),
		`Can't undo: "Keep me" was changed after the agent saved it, so undoing would lose that change.`
	);
	assert.equal(await has('[data-undo]'), false);
	await page.shot('undo-refused');

	const created = await lineOf('Undo me');
	await session.execute(`document.querySelector('[data-agent-line="${created}"]').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true })); return true;`);
	assert.ok(await session.execute(`return [...document.querySelectorAll('[data-line-menu] button')].some((b) => b.textContent === 'Open saved request');`));
	await clickButton('[data-line-menu]', 'Show what it changed');
	await until('the before/after', async () => (await text('[data-save-diff]')).includes('+   "name": "Undo me"'));
	await session.execute(`document.querySelector('[data-agent-line="${created}"]').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true })); return true;`);
	await clickButton('[data-line-menu]', 'Undo…');
	const offered = await until('the undo check', () =>
		session.execute(`return document.querySelector('[data-undo]')?.textContent ?? document.querySelector('[data-undo-refusal]')?.textContent ?? null;`)
	);
	assert.equal(offered, 'Remove saved request');
	await page.answerQuestions(true);
	await page.clickOn('[data-undo]');
	await until('the request gone from the file', () => !readFileSync(file, 'utf8').includes('Undo me'));
	assert.deepEqual(await page.questions(), ['Remove "Undo me" from undo.yaml?']);
	const left = readFileSync(file, 'utf8');
	assert.ok(left.includes('Keep me') && left.includes('/pets/22'), left);
	// Once undone, the same line offers nothing more to undo.
	await until('the refusal after undo', async () => (await text('[data-undo-refusal]')) === `Can't undo: "Undo me" is no longer in undo.yaml.`);
});

test('a send shows as sent from the run cache, its credentials hidden by the native rule, and its body against the previous run', async () => {
	const { sessionId } = await callTool(client, 'start_session', { title: 'Read the pets', goal: 'as sent' });
	// A token in the query, as a login link carries one: the pane and the call log hide it by its shape.
	const token = 'eyJhbGciOiJIUzI1NiJ9' + '.eyJzdWIiOiJwZXRzIn0' + '.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg';
	const request = { method: 'GET', url: `${api.base}/pets?state=${token}`, headers: { 'X-Trace': 'one' } };
	for (let i = 0; i < 2; i++) assert.equal((await callTool(client, 'send_request', { request, sessionId })).status, 200);
	await page.inPage(`e2e.tabs.openView('agent', 'Agent'); return true;`);
	await page.clickOn('[data-agent-tab="events"]');
	// Both sends listed: the earlier denied GET of the published tool must not be taken for them.
	const line = await until('both GET lines', () =>
		session.execute(`const sent = [...document.querySelectorAll('[data-line-class="send"]')].filter((l) => l.textContent.includes('GET') && l.querySelector('[data-line-result]')?.textContent === '200');
			return sent.length >= 2 ? sent.at(-1).dataset.agentLine : null;`)
	);
	await page.clickOn(`[data-agent-line="${line}"]`);
	await page.clickOn('[data-detail-tab="request"]');
	await until('as sent', () => has('[data-as-sent]'));
	const detail = await text('[data-detail-body]');
	assert.ok(detail.includes('X-Trace: one'), detail);
	assert.ok(!detail.includes(token) && detail.includes('state=•••'), detail);
	assert.ok(detail.includes('"url":"•••"'), detail);
	await page.shot('agent-send-as-sent');
	await page.clickOn('[data-diff-previous]');
	await until('the body comparison', async () => /^Same body as run #\d+\.$/.test(await text('[data-body-diff]')));
	assert.match(await text('[data-detail-body]'), /Request tests: none on this request/);
	await page.shot('agent-send-detail');
});
