import { describe, expect, it } from 'vitest';
import { answerRestarts, settleEveryWindow, type RestartAnswer, type RestartWindows } from './restart';

// Main windows on one event bus, as the native side links them: each settles its own tabs.
// `settles` is how each answers ("close" closes the window instead of answering).
function desktop(settles: Record<string, boolean | 'close'>) {
	const open = new Set(Object.keys(settles));
	const asked: string[] = [];
	const askedHandlers = new Map<string, (asked: { id: string; label: string }) => void>();
	const answerHandlers = new Set<(answer: RestartAnswer) => void>();
	const windowOf = (label: string): RestartWindows => ({
		settleHere: async () => {
			asked.push(label);
			const settle = settles[label]!;
			if (settle === 'close') {
				open.delete(label);
				return new Promise<boolean>(() => {});
			}
			return settle;
		},
		others: async () => [...open].filter((l) => l !== label),
		ask: async (target, id) => void askedHandlers.get(target)?.({ id, label: target }),
		answer: async (answer) => answerHandlers.forEach((handler) => handler(answer)),
		onAsked: (handler) => (askedHandlers.set(label, handler), () => askedHandlers.delete(label)),
		onAnswered: (handler) => (answerHandlers.add(handler), () => answerHandlers.delete(handler)),
		focus: async () => {}
	});
	for (const label of open) answerRestarts(windowOf(label));
	return { restartFrom: (label: string) => settleEveryWindow(windowOf(label)), asked, listeners: () => answerHandlers.size };
}

describe('a restart', () => {
	it.each<[string, Record<string, boolean | 'close'>, boolean, string[]]>([
		['with one window asks only it', { main: true }, true, ['main']],
		['asks no other window once this one keeps its tabs', { main: false, 'main-2': true }, false, ['main']],
		['asks each other window in turn', { main: true, 'main-2': true, 'main-3': true }, true, ['main', 'main-2', 'main-3']],
		['stops at the first window that keeps its tabs', { main: true, 'main-2': false, 'main-3': true }, false, ['main', 'main-2']],
		['goes on past a window closed before it answered', { main: true, 'main-2': 'close', 'main-3': true }, true, ['main', 'main-2', 'main-3']]
	])('%s', async (_name, settles, restarts, asked) => {
		const windows = desktop(settles);
		expect(await windows.restartFrom('main')).toBe(restarts);
		expect(windows.asked).toEqual(asked);
		expect(windows.listeners()).toBe(0);
	});
});
