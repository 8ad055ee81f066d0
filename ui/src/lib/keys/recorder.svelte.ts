// Recording a new chord for one command in the shortcuts view.
import { chordOf, type ChordEvent, type KeybindingStore } from './keybindings.svelte';

export type RecordOutcome = 'ignored' | 'cancelled' | 'conflict' | 'set';

export class ShortcutRecorder {
	recording = $state<string | null>(null);
	/** The label of the command the last chord clashed with, shown until the next press. */
	conflictLabel = $state<string | null>(null);
	#pendingChord: string | null = null;

	constructor(private readonly store: KeybindingStore) {}

	start(id: string): void {
		this.recording = id;
		this.conflictLabel = null;
		this.#pendingChord = null;
	}

	stop(): void {
		this.recording = null;
		this.conflictLabel = null;
		this.#pendingChord = null;
	}

	/** One key press while recording; the caller swallows every press. */
	press(event: ChordEvent): RecordOutcome {
		const id = this.recording;
		if (id === null) return 'ignored';
		if (event.key === 'Escape' || event.code === 'Escape') {
			this.stop();
			return 'cancelled';
		}
		if (!event.ctrlKey && !event.metaKey && !event.altKey) return 'ignored';
		const chord = chordOf(event);
		if (chord === null) return 'ignored';
		const other = this.store.conflict(chord, id);
		// A second press against the same command confirms the clash.
		if (other && (this.#pendingChord === null || this.store.conflict(this.#pendingChord, id)?.id !== other.id)) {
			this.#pendingChord = chord;
			this.conflictLabel = other.label;
			return 'conflict';
		}
		void this.store.setBinding(id, chord);
		this.stop();
		return 'set';
	}
}
