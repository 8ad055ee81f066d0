// Long AI answers (2 MB and 14 MB, in deltas of about a kilobyte) streamed into the panel: the page
// answers while it arrives, takes what the user types and clicks meanwhile, and shows it whole,
// its Markdown rendered.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openAskPanel, turnOnAi } from './support/ai.mjs';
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
const answerLength = () => app.session.execute(`return document.querySelector(${JSON.stringify(answer)})?.textContent.length ?? 0;`);

// Asks `question` in the open panel: how many elements the answer had at each look while it came,
// its length once done, and the times it was shown again. `meanwhile` runs once the first part is
// shown, while the answer still comes.
async function ask(question, whole, meanwhile = async () => {}) {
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
	await until('the first part', async () => (await app.session.execute(`return document.querySelector(${JSON.stringify(answer)})?.childElementCount ?? 0;`)) > 0, 60_000);
	await meanwhile();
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
		await turnOnAi(page);
		await openAskPanel(app.session, page);
		const { counts, shown } = await ask('long answer 2000 x 1000', 1_900_000);
		t.diagnostic(`elements seen: ${counts.join(', ')}`);
		// Shown a few times a second, and once a frame for each 256 KiB that came faster than
		// that, not once per delta.
		const seconds = shown.length > 1 ? (shown.at(-1) - shown[0]) / 1000 : 0;
		const catchUp = Math.ceil(2_000_000 / (256 * 1024));
		assert.ok(shown.length <= 4 * seconds + catchUp + 6, `shown ${shown.length} times in ${seconds.toFixed(1)} s`);
		const html = await app.session.execute(`return document.querySelector(${JSON.stringify(answer)}).innerHTML;`);
		// Near the end, a list item outside the code blocks (they open at every tenth line).
		assert.ok(html.includes('<li>item <strong>1983</strong>'), 'the last text block rendered');
		assert.ok(html.includes('<pre><code>'), 'the code blocks rendered');
		await page.shot('01-long-answer');
	});
});

// An answer near the client's 16 MiB reply cap, rendered whole at every showing, held the window
// for seconds at a time; it comes in whole, its end rendered. Typed keys and a click made while it
// comes take effect before it is all there, each through the window's own input.
test('a 14 MB answer, its reply near the 16 MiB cap, takes input while it comes and is shown whole', async (t) => {
	await page.withFailureShot(async () => {
		// The list of recent questions, there since the question before.
		const recent = `${panel} [data-ai-panel] > details:first-of-type`;
		// The page's own clock says when it took each input, beside its last showing of the answer.
		await app.session.execute(`window.__took = {}; const panel = document.querySelector('${panel} [data-ai-panel]');
			for (const kind of ['input', 'click']) panel.addEventListener(kind, () => { window.__took[kind] ??= performance.now(); }, { capture: true });
			return true;`);
		const { counts, length, shown } = await ask('long answer 14002 x 1024', 14_000_000, async () => {
			await app.session.execute('window.__took = {}; return true;');
			await page.clickOn(`${recent} > summary`);
			await page.typeInto(`${panel} textarea[aria-label="Question"]`, ' and then');
		});
		const [typed, open, took] = await app.session.execute(
			`return [document.querySelector('${panel} textarea[aria-label="Question"]').value, document.querySelector('${recent}').open, window.__took];`
		);
		assert.equal(typed, 'long answer 14002 x 1024 and then');
		assert.equal(open, true, 'the click opened the recent questions');
		const last = shown.at(-1);
		t.diagnostic(`typed ${(last - took.input).toFixed(0)} ms and clicked ${(last - took.click).toFixed(0)} ms before the last showing`);
		assert.ok(took.input < last && took.click < last, 'the input took effect while the answer was still coming');
		t.diagnostic(`${counts.length} looks while it came, ${length} characters shown, shown ${shown.length} times`);
		const tail = await app.session.execute(`return document.querySelector(${JSON.stringify(answer)}).innerHTML.slice(-4000);`);
		assert.ok(tail.includes('<li>item <strong>14001</strong>'), 'the end of the answer rendered');
		await page.shot('02-fourteen-mb-answer');
	});
});
