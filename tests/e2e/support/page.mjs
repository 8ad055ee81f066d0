// Steps on the application's page that several end-to-end files share: screenshots after the
// last paint, waiting for and typing into elements, scripts over the page's stores, and a
// project seeded as if it had been opened before.

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ELEMENT, until } from './webdriver.mjs';

/** WebDriver's key values for the keys chords use. */
export const KEYS = { ctrl: '\uE009', shift: '\uE008', enter: '\uE007', escape: '\uE00C' };

export function pageSteps(session, artifacts, prefix) {
	const steps = {
		async shot(name) {
			await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
			writeFileSync(join(artifacts, `${prefix}-${name}.png`), await session.screenshot());
		},
		visible: (selector, limitMs) => until(selector, () => session.find(selector).catch(() => null), limitMs),
		// A re-render can replace the element between finding and clicking it; find it again.
		async clickOn(selector) {
			for (let attempt = 1; ; attempt++) {
				try {
					return await session.click(await steps.visible(selector));
				} catch (error) {
					if (attempt === 3 || !/stale element|not interactable/.test(error.message)) throw error;
					await new Promise((resolve) => setTimeout(resolve, 100));
				}
			}
		},
		// The driver may fail to deliver keys to a field the page re-renders under it, naming no
		// reason; typing again is safe while the field still holds what it held before.
		async typeInto(selector, text, { clear = false } = {}) {
			for (let attempt = 1; ; attempt++) {
				const element = await steps.visible(selector);
				const before = clear ? '' : await session.execute('return arguments[0].value;', [{ [ELEMENT]: element }]);
				try {
					if (clear) await session.command('POST', `/element/${element}/clear`, {});
					await session.command('POST', `/element/${element}/value`, { text });
					return;
				} catch (error) {
					if (attempt === 3 || !/unknown error|stale element/.test(error.message)) throw error;
					const now = await session.execute('return document.querySelector(arguments[0])?.value;', [selector]).catch(() => null);
					if (!clear && now !== before) throw error;
					await new Promise((resolve) => setTimeout(resolve, 250));
				}
			}
		},
		/** Opens a region by its status-bar toggle until `selector` shows in it: a click the layout takes as it settles is lost. */
		openRegion: (label, selector) =>
			until(selector, async () => {
				if (await session.execute('return !!document.querySelector(arguments[0]);', [selector])) return true;
				const toggle = `button[aria-label="Toggle ${label}"]`;
				if ((await session.execute('return document.querySelector(arguments[0])?.getAttribute("aria-pressed");', [toggle])) !== 'true') {
					await steps.clickOn(toggle);
				}
				return false;
			}),
		/** Types into the code editor inside `scope` as a user would, its auto-closing included. */
		async typeInEditor(scope, text) {
			await session.click(await steps.visible(`${scope} .monaco-editor .view-lines`));
			const field = await steps.visible(`${scope} .monaco-editor textarea`);
			await session.command('POST', `/element/${field}/value`, { text });
		},
		/** The text the code editor inside `scope` shows, as plain text. */
		editorText: (scope) =>
			session.execute(`return [...document.querySelectorAll(${JSON.stringify(`${scope} .monaco-editor .view-line`)})].map((l) => l.textContent.replace(/\u00a0/g, ' ')).join('\\n');`),
		/** Presses a chord as a user would, each key down in turn and up in reverse: `press(KEYS.ctrl, 's')`. */
		press: (...keys) =>
			session.command('POST', '/actions', {
				actions: [
					{
						type: 'key',
						id: 'keyboard',
						actions: [...keys.map((value) => ({ type: 'keyDown', value })), ...[...keys].reverse().map((value) => ({ type: 'keyUp', value }))]
					}
				]
			}),
		/** Text of the first element matching, or '' when there is none. */
		textOf: (selector) => session.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? '';`),
		/**
		 * Clicks the first button inside `scope` whose text starts with `label`, once it is enabled: a
		 * click on a disabled one is silently lost, as a button that is busy for a moment would be.
		 */
		clickButton: (scope, label) =>
			until(`an enabled button ${label}`, () =>
				session.execute(
					`const b = [...document.querySelectorAll(${JSON.stringify(`${scope} button`)})].find((b) => b.textContent.trim().startsWith(arguments[0]));
					if (!b) throw new Error('no button ' + arguments[0]);
					if (b.disabled) throw new Error('the button ' + arguments[0] + ' is disabled');
					b.click(); return true;`,
					[label]
				)
			),
		/** Sets a form control's value as a choice of the user would (an option by its text), once the control and the option exist. */
		choose: (selector, pick) =>
			until(selector, () =>
				session.execute(
					`const el = document.querySelector(arguments[0]); if (!el) return false;
					const value = el.tagName === 'SELECT' ? [...el.options].find((o) => o.textContent.includes(arguments[1]))?.value : arguments[1];
					if (value === undefined) return false;
					el.value = value; el.dispatchEvent(new Event('input', { bubbles: true })); el.dispatchEvent(new Event('change', { bubbles: true }));
					return true;`,
					[selector, pick]
				)
			),
		/** Opens an API provider endpoint's docs from the navigator; a poll may re-render the list under the click, so it clicks again. */
		openEndpointDocs: (endpoint) =>
			until('the endpoint docs', async () => {
				if ((await steps.textOf('[data-region="editor"]')).includes('Open request')) return true;
				await steps.clickOn(`[data-panel="navigator"] button[data-endpoint=${JSON.stringify(endpoint)}]`);
				return false;
			}),
		/** Runs `steps`, keeping a screenshot of the window as it was when one failed. */
		async withFailureShot(run) {
			try {
				await run();
			} catch (error) {
				await steps.shot('failure').catch(() => {});
				throw error;
			}
		},
		/** Runs `body` (an async function's body over `e2e`, the page's automation hooks) and answers its result. */
		async inPage(body, args = []) {
			// The page hands its stores over once it has loaded them, a moment after a reload.
			const answer = await session.executeAsync(
				`const done = arguments[arguments.length - 1];
				const given = Array.from(arguments).slice(0, -1);
				(async () => {
					for (let waited = 0; !window.__MORVANE_E2E__ && waited < 15000; waited += 50) await new Promise((r) => setTimeout(r, 50));
					const e2e = window.__MORVANE_E2E__;
					return (async (...args) => { ${body} })(...given);
				})().then(
					(value) => done({ value: value === undefined ? null : JSON.parse(JSON.stringify(value)) }),
					(error) => done({ error: String(error?.message ?? error) }));`,
				args
			);
			if ('error' in answer) throw new Error(answer.error);
			return answer.value;
		},
		/**
		 * Answers the app's yes-or-no questions with `answer` from now on, keeping each for `questions`:
		 * the question is a native dialog the driver cannot reach, so its `ask.confirm` answers.
		 */
		answerQuestions: (answer) =>
			steps.inPage(`window.__asked = []; window.__answer = args[0]; e2e.ask.confirm = async (m) => { window.__asked.push(m); return window.__answer; };`, [answer]),
		/**
		 * Answers the app's questions with buttons of their own, each with the next index of `answers`
		 * (null dismisses), keeping each for `questions`; `answers` null gives them back to the native dialog.
		 */
		answerChoices: (answers) =>
			steps.inPage(
				`window.__asked = []; window.__choices = args[0]; window.__nativeChoose ??= e2e.ask.choose;
				e2e.ask.choose = args[0] === null ? window.__nativeChoose : async (m) => { window.__asked.push(m); return window.__choices.shift() ?? null; };`,
				[answers]
			),
		/** The questions asked since `answerQuestions` or `answerChoices`. */
		questions: () => session.execute('return window.__asked ?? [];'),
		/** Writes projects.json through the store plugin, as a project opened earlier would have, and reloads. */
		// The folder is trusted first, as its user would have on opening it; `trusted: false` leaves it to the prompt.
		async openProject(id, name, folder, { trusted = true } = {}) {
			await steps.inPage(
				`const [id, name, folder, trusted] = args;
				const { invoke } = e2e;
				if (trusted) await invoke('project_trust_set', { workspaceDir: folder, trusted: true });
				const rid = await invoke('plugin:store|load', { path: 'projects.json' });
				await invoke('plugin:store|set', { rid, key: 'projects', value: [{ id, name, folder, createdAt: Date.now(), lastOpenedAt: Date.now() }] });
				await invoke('plugin:store|set', { rid, key: 'activeProjectId', value: id });
				await invoke('plugin:store|save', { rid });
				localStorage.setItem('morvane-settings', JSON.stringify({ reopenLastProject: true }));`,
				[id, name, folder, trusted]
			);
			await session.refresh();
			await until('the project to open', () => session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() === ${JSON.stringify(name)};`));
			await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
		}
	};
	return steps;
}
