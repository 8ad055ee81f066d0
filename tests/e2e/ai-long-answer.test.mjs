// Long AI answers (2 MB and 14 MB, in deltas of about a kilobyte) streamed into the panel: the page
// answers while it arrives and shows it whole, its Markdown rendered.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startPeer } from './support/desktop.mjs';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let page;
let standin;

before(async () => {
	let port;
	({ child: standin, port } = await startPeer('anthropic-standin.mjs'));
	app = await openAppWindow('ai-long-answer', 'long', { MORVANE_TEST_ANTHROPIC_URL: `http://127.0.0.1:${port}` });
	page = app.page;
	const folder = join(app.desktop.scratch, 'long');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-long', 'Long', folder);
});

after(async () => {
	await app?.close();
	standin?.kill();
});

const panel = '[data-region="right"]';
const answer = `${panel} [data-ai-answer]`;
const keyRow = '[data-setting="ai.key"]';
const KEY = { ctrl: '\uE009', enter: '\uE007' };
async function press(...keys) {
	const down = keys.map((k) => ({ type: 'keyDown', value: KEY[k] ?? k }));
	const up = [...down].reverse().map((a) => ({ ...a, type: 'keyUp' }));
	await app.session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
}
const answerLength = () => app.session.execute(`return document.querySelector(${JSON.stringify(answer)})?.textContent.length ?? 0;`);

// Asks `question` in the open panel: how many elements the answer had at each look while it came,
// its length once done, and the times it was shown again.
async function ask(question, whole) {
	await app.session.execute(`const q = document.querySelector('${panel} textarea[aria-label="Question"]'); q.value = ''; q.dispatchEvent(new Event('input', { bubbles: true })); return true;`);
	await page.typeInto(`${panel} textarea[aria-label="Question"]`, question);
	// Each time the answer is shown again is one childList change of its element.
	await app.session.execute(`window.__shown = []; new MutationObserver((records) => { if (records.some((r) => r.target.matches?.('[data-ai-answer]') || r.addedNodes.length)) window.__shown.push(performance.now()); })
		.observe(document.querySelector('${panel} [data-ai-panel]'), { childList: true, subtree: true }); return true;`);
	await until('the Ask button', () =>
		app.session.execute(`const b = document.querySelector('${panel} button[data-ai-ask]'); if (!b || b.disabled) return false; b.click(); return true;`)
	);
	// Each look is a script the page must run: a page busy rendering would not answer it. A look
	// costs little whatever the answer's size.
	const counts = [];
	let length = 0;
	await until(
		'the whole answer',
		async () => {
			const [asking, count] = await app.session.execute(
				`return [!!document.querySelector('${panel} button[data-ai-ask]')?.disabled, document.querySelector(${JSON.stringify(answer)})?.childElementCount ?? 0];`
			);
			if (asking) {
				counts.push(count);
				return false;
			}
			length = await answerLength();
			return length > whole;
		},
		120_000
	);
	return { counts, length, shown: await app.session.execute('return window.__shown;') };
}

test('a 2 MB answer in 2,000 deltas keeps the page answering and is shown whole, rendered', async (t) => {
	await page.withFailureShot(async () => {
		await page.clickOn('header button[aria-label="Settings"]');
		await page.clickOn('[data-section="ai"]');
		await page.clickOn('[data-setting="aiEnabled"] button[role="switch"]');
		await page.typeInto(`${keyRow} input[aria-label="Anthropic API key"]`, 'sk-standin');
		await page.clickButton(keyRow, 'Save');
		await page.visible(`${keyRow} [data-ai-key-mask]`);

		await press('ctrl', 'k');
		await page.typeInto('[data-command-input]', 'Ask AI About This API…');
		await until('the entry', async () => (await page.textOf('[data-command-item][data-selected]')).trim() === 'Ask AI About This API…');
		await press('enter');
		await page.visible(`${panel} [data-ai-panel]`);
		const { counts, shown } = await ask('long answer 2000 x 1000', 1_900_000);
		t.diagnostic(`elements seen: ${counts.join(', ')}`);
		// Shown a few times a second at most, not once per delta.
		const seconds = shown.length > 1 ? (shown.at(-1) - shown[0]) / 1000 : 0;
		assert.ok(shown.length <= 4 * seconds + 6, `shown ${shown.length} times in ${seconds.toFixed(1)} s`);
		const html = await app.session.execute(`return document.querySelector(${JSON.stringify(answer)}).innerHTML;`);
		// Near the end, a list item outside the code blocks (they open at every tenth line).
		assert.ok(html.includes('<li>item <strong>1983</strong>'), 'the last text block rendered');
		assert.ok(html.includes('<pre><code>'), 'the code blocks rendered');
		await page.shot('01-long-answer');
	});
});

// An answer near the client's 16 MiB reply cap, rendered whole at every showing, held the window
// for seconds at a time; it comes in whole, its end rendered.
test('a 14 MB answer, its reply near the 16 MiB cap, is shown whole', async (t) => {
	await page.withFailureShot(async () => {
		const { counts, length, shown } = await ask('long answer 14002 x 1024', 14_000_000);
		t.diagnostic(`${counts.length} looks while it came, ${length} characters shown, shown ${shown.length} times`);
		const tail = await app.session.execute(`return document.querySelector(${JSON.stringify(answer)}).innerHTML.slice(-4000);`);
		assert.ok(tail.includes('<li>item <strong>14001</strong>'), 'the end of the answer rendered');
		await page.shot('02-fourteen-mb-answer');
	});
});
