// A restart ends every window, so each main window asks about its own unsaved tabs first, in
// that window, and the restart waits for all of them.

export interface RestartAnswer {
	id: string;
	label: string;
	ok: boolean;
}

export interface RestartWindows {
	/** Asks about this window's unsaved tabs; true when each was saved or let go. */
	settleHere(): Promise<boolean>;
	/** The main windows open besides this one, by label. */
	others(): Promise<string[]>;
	ask(label: string, id: string): Promise<void>;
	answer(answer: RestartAnswer): Promise<void>;
	onAsked(handler: (asked: { id: string; label: string }) => void): () => void;
	onAnswered(handler: (answer: RestartAnswer) => void): () => void;
	/** Brings this window forward, so its question is seen. */
	focus(): Promise<void>;
}

/** How often the list of windows is read again while answers are awaited: a closed window answers never. */
const RECHECK_MS = 500;

/** True once this window and every other main window have settled their tabs; false at the first refusal. */
export async function settleEveryWindow(windows: RestartWindows): Promise<boolean> {
	if (!(await windows.settleHere())) return false;
	const asked = await windows.others();
	if (asked.length === 0) return true;
	const id = crypto.randomUUID();
	const answered = new Set<string>();
	let refused = false;
	let wake: () => void = () => {};
	const stop = windows.onAnswered((answer) => {
		if (answer?.id !== id) return;
		if (answer.ok) answered.add(answer.label);
		else refused = true;
		wake();
	});
	try {
		// One window at a time, so the user answers one window's questions before the next.
		for (const label of asked) {
			await windows.ask(label, id).catch(() => {});
			for (;;) {
				if (refused) return false;
				if (answered.has(label) || !(await windows.others()).includes(label)) break;
				await new Promise<void>((resolve) => {
					wake = resolve;
					setTimeout(resolve, RECHECK_MS);
				});
			}
		}
		return !refused;
	} finally {
		stop();
	}
}

/** Answers another window's restart: this window's tabs are asked about here. */
export function answerRestarts(windows: RestartWindows): () => void {
	return windows.onAsked(async (asked) => {
		if (typeof asked?.id !== 'string' || typeof asked.label !== 'string') return;
		let ok = false;
		try {
			await windows.focus().catch(() => {});
			ok = await windows.settleHere();
		} catch {
			// a question that failed keeps the window
		}
		await windows.answer({ id: asked.id, label: asked.label, ok }).catch(() => {});
	});
}
