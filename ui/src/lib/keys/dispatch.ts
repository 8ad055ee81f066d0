// The main window's key dispatch: global commands first, then the fixed tab chords, then the
// rebindable project commands.
import { chordOf, type ChordEvent, type CommandDef } from './keybindings.svelte';

export interface KeyTarget {
	commandForChord(chord: string): CommandDef | undefined;
	/** The palette, the settings dialog or the add-API-provider dialog is open. */
	dialogOpen(): boolean;
	projectOpen(): boolean;
	tabCount(): number;
	/** Ids of the most recent projects other than the open one, newest first. */
	recentOtherProjects(): string[];
	openProject(id: string): void;
	activateTab(index: number): void;
	cycleTabs(step: number): void;
	focusInCodeEditor(): boolean;
	run(id: string): void;
}

export type KeyPress = ChordEvent & { preventDefault(): void };

const RECENT_PROJECT_KEYS = 5;
const CYCLE: Record<string, number> = { 'mod+tab': 1, 'mod+shift+tab': -1, 'mod+shift+]': 1, 'mod+shift+[': -1 };

/** Handles one key press; true when it ran something and suppressed the default action. */
export function dispatchKey(event: KeyPress, target: KeyTarget): boolean {
	if (!event.ctrlKey && !event.metaKey) return false;
	const chord = chordOf(event);
	if (chord === null) return false;
	const command = target.commandForChord(chord);
	if (command?.scope === 'global') return handled(event, () => target.run(command.id));
	if (target.dialogOpen()) return false;
	if (command?.scope === 'window') return handled(event, () => target.run(command.id));
	const digit = /^mod\+([1-9])$/.exec(chord);
	// With no tab to go to, the digits open the recent projects, the projects screen included.
	if (digit && (!target.projectOpen() || target.tabCount() === 0)) {
		const id = target.recentOtherProjects().slice(0, RECENT_PROJECT_KEYS)[Number(digit[1]) - 1];
		return id === undefined ? false : handled(event, () => target.openProject(id));
	}
	if (!target.projectOpen()) return false;

	if (chord in CYCLE) return handled(event, () => target.cycleTabs(CYCLE[chord]!));
	if (digit) {
		const index = Number(digit[1]) - 1;
		return index < target.tabCount() ? handled(event, () => target.activateTab(index)) : false;
	}

	if (!command) return false;
	if (command.yieldsToMonaco && target.focusInCodeEditor()) return false;
	return handled(event, () => target.run(command.id));
}

function handled(event: KeyPress, action: () => void): true {
	event.preventDefault();
	action();
	return true;
}
