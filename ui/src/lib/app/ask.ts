// The app's own yes-or-no question (a native dialog titled by the app, never the web view's
// `confirm`, which names the page's address). A driver's script answers it in tests by
// replacing `ask.confirm`.
import { confirmDialog } from '$lib/ipc';

/** One question at a time: a question asked while another is open waits for its answer. */
export function oneAtATime(show: (message: string) => Promise<boolean>): (message: string) => Promise<boolean> {
	let turn: Promise<unknown> = Promise.resolve();
	return (message) => {
		const answer = turn.then(() => show(message));
		turn = answer.catch(() => {});
		return answer;
	};
}

export const ask = { confirm: oneAtATime((message) => confirmDialog(message)) };
