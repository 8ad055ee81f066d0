// The agent approval card in the real window: it shows the oldest waiting request with its
// countdown and answers it by button, by note and by the window-wide keys.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifactsDir, startApp } from './support/desktop.mjs';
import { until } from './support/webdriver.mjs';

const artifacts = artifactsDir('agent-approval');

let app;
let session;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	app = await startApp(artifacts);
	session = app.session;
	await until('the page hooks', () => session.execute('return !!window.__MORVANE_E2E__?.agentApprovals;'));
});

after(() => app?.stop());

const KEY = { ctrl: '\uE009', shift: '\uE008', enter: '\uE007', escape: '\uE00C' };
async function press(...keys) {
	const down = keys.map((k) => ({ type: 'keyDown', value: KEY[k] ?? k }));
	const up = [...keys].reverse().map((k) => ({ type: 'keyUp', value: KEY[k] ?? k }));
	await session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
}

// Submits a request as the gate does; its outcome lands in window.__outcomes under the call id.
function ask(callId, extra = {}) {
	const request = {
		callId,
		client: 'claude-code',
		summary: 'send POST /orders',
		danger: false,
		reason: 'your approval mode asks for this',
		guarded: false,
		mode: 'balanced',
		display: { action: 'send a request', method: 'POST', target: '/orders', fields: [{ label: 'Environment', value: 'staging' }, { label: 'Body', value: '{"sku":"A-1"}', mono: true }] },
		sessionTitle: 'Check orders API',
		allowKey: 'session:s_e2e',
		tool: 'send_request',
		session: null,
		clientVersion: '1.0',
		agentSession: 's_e2e',
		...extra
	};
	return session.execute(
		`window.__outcomes ??= {};
		window.__MORVANE_E2E__.agentApprovals.request(arguments[0]).then((o) => (window.__outcomes[arguments[0].callId] = o));
		return true;`,
		[request]
	);
}

// A screenshot right after a DOM change can show the frame before it.
async function screenshot(name) {
	await session.executeAsync(`const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
	writeFileSync(join(artifacts, `${name}.png`), await session.screenshot());
}

const outcome = (callId) =>
	until(`the outcome of ${callId}`, () => session.execute(`return window.__outcomes?.[arguments[0]] ?? null;`, [callId]));
const cardText = () => session.execute(`return document.querySelector('[data-testid="approval-card"]')?.innerText ?? null;`);
const clickText = (text) =>
	until(`the button “${text}”`, () =>
		session.execute(
			`const b = [...document.querySelectorAll('[data-testid="approval-card"] button')].find((e) => e.textContent.trim() === arguments[0]);
			b?.click(); return !!b;`,
			[text]
		)
	);

test('the card shows the oldest request and answers each in turn', async () => {
	await ask('c1');
	await ask('c2', { danger: true, reason: 'DELETE always asks', guarded: true, display: { action: 'send a request', method: 'DELETE', target: '/orders/7', fields: [] } });
	await until('the card', async () => (await cardText())?.includes('wants to send a request') || false);
	const text = await cardText();
	for (const part of ['claude-code', 'POST', '/orders', 'Environment', 'staging', 'Asking because your approval mode asks for this.', '+1 more waiting', 'Allow', 'Deny with note…']) {
		assert.ok(text.includes(part), `the card shows ${part}: ${text}`);
	}
	assert.match(await session.execute(`return document.querySelector('[data-testid="approval-countdown"]').textContent;`), /^[12]:\d\d$/);
	await screenshot('approval-card');

	await clickText('Allow');
	assert.deepEqual(await outcome('c1'), { ok: true, decision: 'allowed' });
	// The guarded one is next, in the danger tone; the window-wide keys deny it.
	await until('the second card', async () => (await cardText())?.includes('/orders/7') || false);
	assert.equal(await session.execute(`return document.querySelector('[data-testid="approval-card"]').dataset.tone;`), 'danger');
	await screenshot('approval-card-danger');
	await press('ctrl', 'shift', 'escape');
	assert.deepEqual(await outcome('c2'), { ok: false, decision: 'denied' });
	assert.equal(await cardText(), null);
});

test('a denial carries the note typed into the card', async () => {
	await ask('c3');
	await clickText('Deny with note…');
	const field = await until('the note field', () => session.execute(`return !!document.querySelector('[data-testid="approval-card"] input');`));
	assert.ok(field);
	const input = await session.find('[data-testid="approval-card"] input');
	await session.command('POST', `/element/${input}/value`, { text: 'use the staging tenant' });
	await press('enter');
	assert.deepEqual(await outcome('c3'), { ok: false, decision: 'denied', note: 'use the staging tenant' });
});

test('the Allow key answers from anywhere, and an expired call closes its card', async () => {
	await ask('c4');
	await until('the card', async () => (await cardText()) !== null);
	await press('ctrl', 'shift', 'enter');
	assert.deepEqual(await outcome('c4'), { ok: true, decision: 'allowed' });
	await ask('c5');
	await until('the card', async () => (await cardText()) !== null);
	await session.execute(`window.__MORVANE_E2E__.agentApprovals.expire('c5'); return true;`);
	assert.deepEqual(await outcome('c5'), { ok: false, decision: 'expired' });
	assert.equal(await cardText(), null);
});
