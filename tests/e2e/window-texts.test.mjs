// What the window says is true: an empty view offers the action it names, the palette without AI
// assist says where a key goes, and Shortcuts lists the chord that goes to the next tab.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;

before(async () => {
	app = await openAppWindow('window-texts', 'texts');
	const folder = join(app.desktop.scratch, 'empty');
	mkdirSync(folder, { recursive: true });
	await app.page.openProject('e2e-texts', 'Empty', folder);
});

after(() => app?.close());

test('empty views, the palette and Shortcuts say what the window does', async () => {
	const { page, session } = app;
	await page.withFailureShot(async () => {
		await page.inPage(`e2e.tabs.openView('mocks', 'Mocks');`);
		await until('the Mocks empty state', async () => (await page.textOf('[data-testid="mocks-view"]')).includes('No mock runs.'));
		await page.clickButton('[data-testid="mocks-view"] [data-mock-starts]', 'Add an API provider');
		await until('the add dialog', () => session.execute(`return !!document.querySelector('[role="dialog"]');`));
		await page.shot('01-mocks-empty');
		await page.press('\uE00C');

		await page.inPage(`e2e.tabs.openView('environments', 'Environments');`);
		await until('the Environments empty state', async () => (await page.textOf('[data-view="environments"] [data-environments-empty]')).includes('No environments yet.'));
		await page.shot('02-environments-empty');

		await page.inPage(`e2e.tabs.openView('shortcuts', 'Keyboard Shortcuts');`);
		await until('the tab chords', async () => /Next tab\s*Ctrl\+Tab/.test(await page.textOf('[data-region="editor"]')));
		assert.doesNotMatch(await page.textOf('[data-region="editor"]'), /Ctrl\+Shift\+\]/);
		await page.shot('03-shortcuts');

		await session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
		await page.typeInto('[role="dialog"] input', 'Ask AI');
		const entry = await until('the AI entry', async () => (await page.textOf('[role="dialog"]')).match(/Ask AI: [^\n]*Anthropic Key \(Settings › AI\)…/)?.[0] ?? null);
		assert.ok(entry);
		await page.shot('04-palette-ai');
	});
});
