// Steps to the AI panel that several files share: AI switched on with the stand-in's key, and the
// panel opened for a question from the command palette.

import { until } from './webdriver.mjs';

const keyRow = '[data-setting="ai.key"]';

export async function turnOnAi(page, key = 'sk-standin') {
	await page.clickOn('header button[aria-label="Settings"]');
	await page.clickOn('[data-section="ai"]');
	await page.clickOn('[data-setting="aiEnabled"] button[role="switch"]');
	await page.typeInto(`${keyRow} input[aria-label="Anthropic API key"]`, key);
	await page.clickButton(keyRow, 'Save');
	await page.visible(`${keyRow} [data-ai-key-mask]`);
}

async function press(session, ...values) {
	const down = values.map((value) => ({ type: 'keyDown', value }));
	const up = [...down].reverse().map((a) => ({ ...a, type: 'keyUp' }));
	await session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
}

export async function openAskPanel(session, page) {
	await press(session, '\uE009', 'k');
	await page.typeInto('[data-command-input]', 'Ask AI About This API…');
	await until('the entry', async () => (await page.textOf('[data-command-item][data-selected]')).trim() === 'Ask AI About This API…');
	await press(session, '\uE007');
	await page.visible('[data-region="right"] [data-ai-panel]');
}
