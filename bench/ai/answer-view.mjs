// A streamed AI answer near the client's 16 MiB reply cap (14,002 deltas of 1 KiB, Markdown lines
// and code fences among them) shown in the real window's AI panel. Prints, best of ROUNDS (3):
// - the time from the click on Ask to the answer's last showing on screen (the frame after the one
//   that drew its last change), beside the time the stand-in takes to stream the same reply to a
//   bare reader;
// - the longest the page's main thread went without running a 10 ms timer while the answer came,
//   beside the longest over the same time with nothing streaming.
// Not a test: run it by hand after a build (node bench/ai/answer-view.mjs), at low load.

import { turnOnAi, openAskPanel } from '../../tests/e2e/support/ai.mjs';
import { startPeer } from '../../tests/e2e/support/desktop.mjs';
import { until } from '../../tests/e2e/support/webdriver.mjs';
import { loadAverage } from '../support/processes.mjs';
import { withBenchApp } from '../page_app.mjs';

const ROUNDS = Number(process.env.ROUNDS ?? 3);
const QUESTION = 'long answer 14002 x 1024';
const panel = '[data-region="right"]';

const { child: standin, port } = await startPeer('anthropic-standin.mjs');
const origin = `http://127.0.0.1:${port}`;

// The same reply read bare, as fast as the stand-in writes it.
async function bareStream() {
	const started = performance.now();
	const reply = await fetch(`${origin}/v1/messages`, {
		method: 'POST',
		headers: { 'x-api-key': 'sk-standin', 'anthropic-version': '2023-06-01', 'content-type': 'application/json' },
		body: JSON.stringify({ model: 'claude-standin', stream: true, max_tokens: 8192, messages: [{ role: 'user', content: QUESTION }] })
	});
	let bytes = 0;
	for await (const chunk of reply.body) bytes += chunk.length;
	return { ms: performance.now() - started, bytes };
}

// The longest gap between the runs of a 10 ms timer, less its 10 ms, from now until `stop()`.
const METER = `window.__stall = { max: 0, last: performance.now() };
	window.__stall.timer = setInterval(() => { const now = performance.now(); window.__stall.max = Math.max(window.__stall.max, now - window.__stall.last - 10); window.__stall.last = now; }, 10);
	return true;`;
const METER_STOP = 'clearInterval(window.__stall.timer); return window.__stall.max;';

try {
	const bare = [];
	for (let i = 0; i < ROUNDS; i++) bare.push(await bareStream());
	await withBenchApp(async ({ session, page }) => {
		await turnOnAi(page);
		await openAskPanel(session, page);
		await page.typeInto(`${panel} textarea[aria-label="Question"]`, QUESTION);

		const shown = [];
		const stalls = [];
		const idle = [];
		for (let i = 0; i < ROUNDS; i++) {
			await session.execute(METER);
			await new Promise((done) => setTimeout(done, 3000));
			idle.push(await session.execute(METER_STOP));
			await session.execute(`window.__shownAt = 0; window.__observer?.disconnect();
				window.__observer = new MutationObserver(() => { requestAnimationFrame(() => requestAnimationFrame(() => { window.__shownAt = performance.now(); })); });
				window.__observer.observe(document.querySelector('${panel} [data-ai-panel]'), { childList: true, subtree: true, characterData: true });
				${METER.replace('return true;', '')}
				window.__askedAt = performance.now(); document.querySelector('${panel} button[data-ai-ask]').click(); return true;`);
			await until(
				'the whole answer',
				() => session.execute(`const b = document.querySelector('${panel} button[data-ai-ask]'); return !!b && !b.disabled && document.querySelector('${panel} [data-ai-answer]').textContent.length > 14_000_000;`),
				300_000
			);
			// The last showing is over once the page has painted twice more.
			await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
			stalls.push(await session.execute(METER_STOP));
			shown.push(await session.execute('return window.__shownAt - window.__askedAt;'));
		}
		const best = (values) => Math.min(...values);
		const bareMs = best(bare.map((b) => b.ms));
		console.log(`load ${loadAverage()}; reply of ${(bare[0].bytes / 2 ** 20).toFixed(1)} MiB`);
		console.log(`last showing ${best(shown).toFixed(0)} ms after Ask (rounds: ${shown.map((v) => v.toFixed(0)).join(', ')}), bare stream ${bareMs.toFixed(0)} ms, ratio ${(best(shown) / bareMs).toFixed(2)}x`);
		console.log(`longest stall while streaming ${best(stalls).toFixed(0)} ms (rounds: ${stalls.map((v) => v.toFixed(0)).join(', ')}), idle ${best(idle).toFixed(0)} ms`);
	}, { MORVANE_TEST_ANTHROPIC_URL: origin });
} finally {
	standin.kill();
}
