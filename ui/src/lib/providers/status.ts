// The status bar's line about the active tab's API provider.
import type { ProviderStatus } from './providers.svelte';

/** The provider a tab shows, or none. */
export function tabProviderId(doc: { kind: string; providerId?: string } | null | undefined): string | null {
	return doc && 'providerId' in doc && typeof doc.providerId === 'string' ? doc.providerId : null;
}

/** "{n}s ago", "{n}m ago" or "{n}h ago", rounded down. */
export function fetchedAge(fetchedAt: number, now: number): string {
	const seconds = Math.max(0, Math.floor((now - fetchedAt) / 1000));
	if (seconds < 60) return `${seconds}s ago`;
	if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
	return `${Math.floor(seconds / 3600)}h ago`;
}

export const STATUS_DOT: Record<ProviderStatus, string> = {
	online: 'bg-emerald-500',
	loading: 'bg-amber-500 animate-pulse',
	offline: 'bg-red-500',
	idle: 'bg-muted-foreground/50',
	file: 'bg-muted-foreground/50'
};
