// Time from opening the Agent view to its Events list shown, over 20,000 stored agent events,
// beside opening the History view to its list shown over 20,000 runs, in the same application
// run. Not a test: run it by hand after a build (node bench/agent_view/bench.mjs); it prints one
// line per view and their ratio (the goal is within 1.5x).

import { until } from '../../tests/e2e/support/webdriver.mjs';
import { withBenchApp } from '../page_app.mjs';

const ROWS = 20_000;
const ROUNDS = 5;

await withBenchApp(async ({ session, page, folder }) => {
	// Opening the History view creates the tables; the rows then go in with one statement each.
	await page.inPage(`e2e.tabs.openView('history', 'History'); return true;`);
	await page.visible('[data-view="history"][data-state="loaded"]');
	await page.inPage(
		`const path = await e2e.invoke('ensure_data_dir', { workspaceDir: args[0] });
		const db = await e2e.invoke('plugin:sql|load', { db: 'sqlite:' + path });
		const now = Date.now();
		const numbers = 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ' + args[1] + ')';
		await e2e.invoke('plugin:sql|execute', { db, values: [now], query: numbers + \`
			INSERT INTO run_history (ts, name, method, url, status, duration_ms, body_snippet, source)
			SELECT $1 - i * 3000, 'GET /pets/' || i, 'GET', 'http://127.0.0.1:9/pets/' || i, 200, 12, '{"id":' || i || '}', 'mcp' FROM n\` });
		await e2e.invoke('plugin:sql|execute', { db, values: [now], query: numbers + \`
			INSERT INTO agent_events (ts, client, client_version, session, kind, tool, decision, status, duration_ms, bytes_out, summary, agent_session)
			SELECT $1 - i * 3000, 'claude-code', '1.0', 'm' || (i / 50), 'tool', 'send_request', NULL, 'ok', 12, 400,
				'GET /pets/' || i || ' → 200', 's_' || (i / 200) FROM n\` });
		return true;`,
		[folder, ROWS]
	);

	// Opens the view as a fresh tab and waits inside the page for its loaded list to be painted.
	const openAndWait = (view, title, ready) =>
		session.executeAsync(
			`const [view, title, ready, done] = arguments;
			const tabs = window.__MORVANE_E2E__.tabs;
			for (const t of [...tabs.tabs]) if (t.doc.kind === 'view' && t.doc.view === view) tabs.close(t.id);
			requestAnimationFrame(() => requestAnimationFrame(() => {
				const start = performance.now();
				tabs.openView(view, title);
				const check = () => {
					if (document.querySelector(ready)) requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
					else requestAnimationFrame(check);
				};
				requestAnimationFrame(check);
			}));`,
			[view, title, ready]
		);
	const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
	const agent = [];
	const history = [];
	for (let round = 0; round < ROUNDS; round++) {
		agent.push(await openAndWait('agent', 'Agent', '[data-view="agent"][data-state="loaded"] [data-agent-line]'));
		history.push(await openAndWait('history', 'History', '[data-view="history"][data-state="loaded"] [data-history-stats]'));
	}
	const a = median(agent);
	const h = median(history);
	console.log(`Agent view over ${ROWS} events: Events list shown in ${a.toFixed(0)} ms (median of ${ROUNDS}; min ${Math.min(...agent).toFixed(0)}, max ${Math.max(...agent).toFixed(0)})`);
	console.log(`History view over ${ROWS} runs: list shown in ${h.toFixed(0)} ms (median of ${ROUNDS}; min ${Math.min(...history).toFixed(0)}, max ${Math.max(...history).toFixed(0)})`);
	console.log(`Agent / History: ${(a / h).toFixed(2)}x (goal within 1.5x)`);
});
