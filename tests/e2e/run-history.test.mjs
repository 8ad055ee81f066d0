// The History view in the real application: runs seeded into the project's database through the
// page's SQL plugin are listed by day with their statistics, and the sender and text filters narrow them;
// a gRPC send shows its protocol, and a send that failed before a reply an error mark.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir();

let desktop;
let session;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
});

const shot = async (name) => {
	await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
	writeFileSync(join(artifacts, `history-${name}.png`), await session.screenshot());
};
const visible = (selector) => until(selector, () => session.find(selector));
const textOf = (selector) => session.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? '';`);
const clickButton = (scope, label) =>
	session.execute(
		`[...document.querySelectorAll(${JSON.stringify(`${scope} button`)})].find((b) => b.textContent.trim() === ${JSON.stringify(label)}).click();`
	);

// One bridge call from the test, answered as the page's own calls are.
const CALL = `const call = (cmd, args) => window.webkit.messageHandlers.morvane.postMessage(JSON.stringify({ cmd, args }))
	.then(JSON.parse).then((r) => { if ('err' in r) throw new Error(String(r.err)); return r.ok; });`;

const seedProject = (folder) =>
	session.executeAsync(
		`const done = arguments[arguments.length - 1]; ${CALL}
		(async () => {
			await call('project_trust_set', { workspaceDir: arguments[0], trusted: true });
			const rid = await call('plugin:store|load', { path: 'projects.json' });
			const project = { id: 'e2e-history', name: 'History API', folder: arguments[0], createdAt: Date.now(), lastOpenedAt: Date.now() };
			await call('plugin:store|set', { rid, key: 'projects', value: [project] });
			await call('plugin:store|set', { rid, key: 'activeProjectId', value: 'e2e-history' });
			await call('plugin:store|save', { rid });
			localStorage.setItem('morvane-settings', JSON.stringify({ reopenLastProject: true }));
			done(true);
		})();`,
		[folder]
	);

const upgraded = (path) =>
	session.executeAsync(
		`const done = arguments[arguments.length - 1]; ${CALL}
		(async () => {
			const db = await call('plugin:sql|load', { db: 'sqlite:' + arguments[0] });
			const columns = await call('plugin:sql|select', { db, query: "SELECT name FROM pragma_table_info('run_history')", values: [] });
			done(columns.some((c) => c.name === 'script_logs_json'));
		})().catch(() => done(false));`,
		[path]
	);

const seedRuns = (path, runs) =>
	session.executeAsync(
		`const done = arguments[arguments.length - 1]; ${CALL}
		(async () => {
			const db = await call('plugin:sql|load', { db: 'sqlite:' + arguments[0] });
			for (const r of arguments[1]) {
				await call('plugin:sql|execute', { db, query: 'INSERT INTO run_history (ts, name, method, url, status, duration_ms, body_snippet, protocol, source, source_detail, cloud_synced, tests_json, error) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, 0, $11, $12)',
					values: [Date.now() - r.ago, r.name, r.method, r.url, r.status, r.ms, r.body ?? '', r.protocol ?? null, r.source ?? null, r.detail ?? null, r.tests ?? null, r.error ?? null] });
			}
			done(true);
		})().catch((e) => done(String(e)));`,
		[path, runs]
	);

let dbPath;

test('the History view lists seeded runs by day, with statistics, and filters them', async () => {
	await visible('[data-view="projects"]');
	const folder = join(desktop.scratch, 'history');
	mkdirSync(folder, { recursive: true });
	await seedProject(folder);
	await session.refresh();
	await visible('[data-region="status-bar"]');

	// Opening the view creates the database; it has no runs yet.
	await session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
	await session.command('POST', `/element/${await visible('[role="dialog"] input')}/value`, { text: 'Show History' });
	await until('the Show History entry', async () =>
		session.execute(`const item = [...document.querySelectorAll('[role="dialog"] [data-command-item], [role="dialog"] [role="option"]')]
			.find((o) => o.textContent.trim() === 'Show History'); item?.click(); return !!item;`)
	);
	await visible('[data-view="history"]');
	await visible('[data-view="history"][data-state="loaded"]');
	assert.match(await textOf('[data-view="history"]'), /No runs yet\./);
	// Seeding waits for the page's last added column, so it never races the upgrade.
	dbPath = join(folder, '.morvane', 'morvane.db');
	await until('the page to upgrade the database', () => upgraded(dbPath));

	const day = 86_400_000;
	const seeded = await seedRuns(dbPath, [
		{ ago: 5_000, name: 'List users', method: 'GET', url: 'https://api.shop.test/users', status: 200, ms: 42, body: '{"users":[{"id":1,"name":"Alice"}]}', tests: '[{"passed":true},{"passed":true}]' },
		{ ago: 60_000, name: 'Create order', method: 'POST', url: 'https://api.shop.test/orders', status: 503, ms: 1250 },
		{ ago: 120_000, name: 'Agent lookup', method: 'GET', url: 'https://api.shop.test/users/7', status: 404, ms: 18, source: 'mcp', detail: '{"client":"claude","tool":"send_request"}' },
		{ ago: day + 3_600_000, name: 'Old ping', method: 'GET', url: 'https://api.shop.test/ping', status: 0, ms: 0, error: 'connection refused' }
	]);
	assert.equal(seeded, true);
	await session.execute(`document.querySelector('button[title="Refresh history"]').click();`);
	await until('the seeded runs', async () => (await session.execute(`return document.querySelectorAll('[data-run]').length;`)) === 4);

	const view = await textOf('[data-view="history"]');
	assert.match(view, /Today/);
	assert.match(view, /Earlier|Yesterday/);
	assert.match(await textOf('[data-history-stats]'), /4 runs\s*·\s*25% ok\s*·\s*avg 328 ms/);
	await session.execute(`document.querySelector('[data-run] button[title="Show details"]').click();`);
	await visible('[data-run-details] .json-key');
	await shot('01-list');

	// The sender choice and the filter language narrow the list.
	await clickButton('[aria-label="Filter by sender"]', 'Agents');
	await until('only the agent run', async () => (await session.execute(`return document.querySelectorAll('[data-run]').length;`)) === 1);
	assert.match(await textOf('[data-run]'), /claude/);
	await clickButton('[aria-label="Filter by sender"]', 'All');
	await session.command('POST', `/element/${await session.find('[data-filter-field]')}/value`, { text: 'status:error -source:mcp' });
	await until('the two failed user runs', async () => (await session.execute(`return document.querySelectorAll('[data-run]').length;`)) === 2);
	await shot('02-filtered');
});

test('a gRPC send shows its protocol, and a send that got no reply an error mark', async () => {
	await session.execute(`const f = document.querySelector('[data-filter-field]'); f.value = ''; f.dispatchEvent(new Event('input', { bubbles: true })); return true;`);
	assert.equal(await seedRuns(dbPath, [{ ago: 1_000, name: 'Get stock', method: 'GET', url: 'grpc://127.0.0.1:50051', status: 200, ms: 7, protocol: 'grpc' }]), true);
	await session.execute(`document.querySelector('button[title="Refresh history"]').click();`);
	await until('the gRPC run', async () => (await session.execute(`return document.querySelectorAll('[data-run]').length;`)) === 5);
	const rows = await session.execute(`return [...document.querySelectorAll('[data-run]')].map((r) => ({
		text: r.textContent.replace(/\\s+/g, ' ').trim(),
		badge: r.querySelector('.font-semibold')?.textContent.trim(),
		failed: r.querySelector('[data-run-failed]')?.title ?? null
	}));`);
	const grpcRow = rows.find((r) => r.text.includes('grpc://127.0.0.1:50051'));
	assert.equal(grpcRow.badge, 'GRPC');
	const ping = rows.find((r) => r.text.includes('/ping'));
	assert.equal(ping.failed, 'connection refused');
	assert.match(ping.text, /connection refused/);
	assert.doesNotMatch(ping.text, /0 ms/);
	assert.equal(rows.filter((r) => r.failed !== null).length, 1);
	await session.execute('document.activeElement?.blur(); return true;');
	await shot('03-protocol-and-error');
});
