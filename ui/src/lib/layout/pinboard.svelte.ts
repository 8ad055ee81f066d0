// Values grabbed from responses; memory only, newest first.
export interface PinnedItem {
	id: string;
	label: string;
	value: string;
	source?: string;
	at: number;
}

export const PINBOARD_LIMIT = 50;

export class PinboardStore {
	items = $state<PinnedItem[]>([]);

	add(value: string, label?: string, source?: string): void {
		const trimmed = value.trim();
		if (trimmed === '') return;
		const item: PinnedItem = { id: crypto.randomUUID(), label: label?.trim() || trimmed.slice(0, 24), value: trimmed, at: Date.now() };
		if (source !== undefined) item.source = source;
		this.items = [item, ...this.items.filter((i) => i.value !== trimmed)].slice(0, PINBOARD_LIMIT);
	}

	remove(id: string): void {
		this.items = this.items.filter((i) => i.id !== id);
	}

	clear(): void {
		this.items = [];
	}
}

/** "{n}s", "{n}m" or "{n}h" since the item was pinned, rounded down. */
export function pinAge(at: number, now = Date.now()): string {
	const seconds = Math.max(0, Math.floor((now - at) / 1000));
	if (seconds < 60) return `${seconds}s`;
	if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
	return `${Math.floor(seconds / 3600)}h`;
}

export const pinboard = new PinboardStore();
