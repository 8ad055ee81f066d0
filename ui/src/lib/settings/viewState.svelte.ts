// The settings view's per-tab state: the section it shows and its search text.
import { tabUi } from '$lib/tabs/tabUi.svelte';
import { SECTIONS } from './schema';

export interface SettingsViewState {
	section: string;
	q: string;
}

export const settingsViewState = (tabKey: string): SettingsViewState =>
	tabUi.section(tabKey, 'settings', () => {
		const state = $state({ section: 'general', q: '' });
		return state;
	});

/** A slug the list knows; anything else shows the first section. */
export const shownSection = (slug: string) => (SECTIONS.some((s) => s.slug === slug) ? slug : 'general');

/** What a number field stores: rounded, at least `min`; a value that is no number gives `min`. */
export function boundedNumber(value: unknown, min: number): number {
	const n = Math.round(Number(value));
	return Number.isFinite(n) && String(value).trim() !== '' ? Math.max(min, n) : min;
}

/** Whether an environment name is one of the protected ones. */
export function isProtectedEnv(name: string, entries: string[]): boolean {
	const lower = name.toLowerCase();
	const words = lower.split(/[^a-z0-9]+/).filter(Boolean);
	return entries.some((entry) => {
		if (entry.includes('*')) {
			const pattern = entry.split('*').map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('.*');
			return new RegExp(`^${pattern}$`).test(lower);
		}
		return entry === lower || words.includes(entry);
	});
}
