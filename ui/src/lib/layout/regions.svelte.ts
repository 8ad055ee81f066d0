// The three regions around the editor tabs, remembered in panels.json, and the panels that can
// be popped out into their own windows.
import { closePanelWindow, openPanelWindow, storeFiles, type KeyValueFile } from '$lib/ipc';

export type RegionId = 'left' | 'bottom' | 'right';
export type PanelId = 'navigator' | 'response' | 'pinboard' | 'ai' | 'agent';

export interface PanelDef {
	id: PanelId;
	title: string;
	region: RegionId;
}

export const PANELS: PanelDef[] = [
	{ id: 'navigator', title: 'Navigator', region: 'left' },
	{ id: 'response', title: 'Response', region: 'bottom' },
	{ id: 'pinboard', title: 'Pinboard', region: 'right' },
	{ id: 'ai', title: 'AI Assist', region: 'right' },
	{ id: 'agent', title: 'Agent activity', region: 'right' }
];

export const DETACHABLE: ReadonlySet<string> = new Set(['response', 'pinboard']);
export const panelTitle = (id: string) => PANELS.find((p) => p.id === id)?.title ?? id;

export interface RegionState {
	open: boolean;
	size: number;
	active: PanelId;
	autoHidden?: boolean;
}

export const REGION_DEFAULTS: Record<RegionId, RegionState> = {
	left: { open: true, size: 22, active: 'navigator' },
	bottom: { open: false, size: 32, active: 'response' },
	right: { open: false, size: 22, active: 'pinboard' }
};

export const SAVE_DELAY_MS = 250;
const REGION_IDS: RegionId[] = ['left', 'bottom', 'right'];

const defaults = () => structuredClone(REGION_DEFAULTS);

/** One pending write that a newer change pushes later. */
class Debounced {
	#timer: ReturnType<typeof setTimeout> | null = null;
	constructor(private readonly write: () => Promise<void>) {}
	schedule(): void {
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#timer = setTimeout(() => {
			this.#timer = null;
			void this.write().catch(() => {});
		}, SAVE_DELAY_MS);
	}
}

export class RegionStore {
	regions = $state<Record<RegionId, RegionState>>(defaults());
	ready = $state(false);
	detached = $state<PanelId[]>([]);
	#pane = new Map<string, string>();
	#fileOpen = false;

	readonly paneStorage = {
		getItem: (key: string): string | null => this.#pane.get(key) ?? null,
		setItem: (key: string, value: string): void => {
			this.#pane.set(key, value);
			this.#paneSave.schedule();
		}
	};

	#regionSave = new Debounced(async () => {
		if (!this.#fileOpen) return;
		await this.file.set('regions', $state.snapshot(this.regions));
		await this.file.save();
	});
	#paneSave = new Debounced(async () => {
		if (!this.#fileOpen) return;
		await this.file.set('paneforge', Object.fromEntries(this.#pane));
		await this.file.save();
	});

	constructor(private readonly file: KeyValueFile = storeFiles.panels) {}

	async init(): Promise<void> {
		try {
			const stored = await this.file.get<Partial<Record<RegionId, Partial<RegionState>>>>('regions');
			const pane = await this.file.get<Record<string, string>>('paneforge');
			this.#fileOpen = true;
			const next = defaults();
			if (stored && typeof stored === 'object') {
				for (const id of REGION_IDS) {
					const part = stored[id];
					if (part && typeof part === 'object') next[id] = { ...next[id], ...part };
				}
			}
			this.regions = next;
			if (pane && typeof pane === 'object') {
				for (const [key, value] of Object.entries(pane)) if (typeof value === 'string') this.#pane.set(key, value);
			}
		} catch {
			// A missing or unreadable file leaves the defaults.
		}
		this.ready = true;
	}

	isOpen(region: RegionId): boolean {
		return this.regions[region].open;
	}

	toggle(region: RegionId): void {
		const r = this.regions[region];
		r.open = !r.open;
		delete r.autoHidden;
		this.#regionSave.schedule();
	}

	open(region: RegionId, wanted: boolean): void {
		const r = this.regions[region];
		if (wanted === r.open && !r.autoHidden) return;
		r.open = wanted;
		delete r.autoHidden;
		this.#regionSave.schedule();
	}

	autoHide(region: RegionId): void {
		const r = this.regions[region];
		if (r.open) {
			r.open = false;
			r.autoHidden = true;
		}
		this.#regionSave.schedule();
	}

	autoRestore(region: RegionId): void {
		const r = this.regions[region];
		if (r.autoHidden) {
			r.open = true;
			delete r.autoHidden;
		}
		this.#regionSave.schedule();
	}

	setActive(region: RegionId, panel: PanelId): void {
		const r = this.regions[region];
		r.active = panel;
		r.open = true;
		delete r.autoHidden;
		this.#regionSave.schedule();
	}

	isDetached(panel: PanelId): boolean {
		return this.detached.includes(panel);
	}

	async popOut(panel: PanelId): Promise<void> {
		if (!this.isDetached(panel)) this.detached.push(panel);
		await openPanelWindow(panel).catch(() => {});
	}

	async redock(panel: PanelId): Promise<void> {
		this.markRedocked(panel);
		await closePanelWindow(panel).catch(() => {});
	}

	markRedocked(panel: PanelId): void {
		this.detached = this.detached.filter((p) => p !== panel);
	}
}

export const regions = new RegionStore();
