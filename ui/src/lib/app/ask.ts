// The app's own questions (native dialogs titled by the app, never the web view's `confirm`,
// which names the page's address). A driver's script answers them in tests by replacing
// `ask.confirm` and `ask.choose`.
import { choiceDialog, confirmDialog } from '$lib/ipc';

/** One question at a time: a question asked while another is open waits for its answer. */
export function oneAtATime<A extends unknown[], T>(show: (...args: A) => Promise<T>): (...args: A) => Promise<T> {
	let turn: Promise<unknown> = Promise.resolve();
	return (...args) => {
		const answer = turn.then(() => show(...args));
		turn = answer.catch(() => {});
		return answer;
	};
}

const show = oneAtATime(
	(message: string, choices?: string[]): Promise<boolean | number | null> =>
		choices ? choiceDialog(message, choices) : confirmDialog(message)
);

export const ask = {
	confirm: (message: string) => show(message) as Promise<boolean>,
	/** The index of the choice taken, or null when the question was dismissed. */
	choose: (message: string, choices: string[]) => show(message, choices) as Promise<number | null>
};
