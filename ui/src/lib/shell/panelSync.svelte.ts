// What a main window sends its detached panels' windows (layout/panelEvents): the Response panel
// the active run, the pinboard its items.
import { emitPanelState } from '$lib/layout/panelEvents';
import { regions } from '$lib/layout/regions.svelte';
import { pinboard } from '$lib/layout/pinboard.svelte';
import { runStore } from '$lib/send/runs.svelte';
import { tabs } from '$lib/tabs/tabs.svelte';

export const responsePayload = () => {
	const run = runStore.current;
	return {
		response: $state.snapshot(run.response),
		error: run.error,
		loading: run.loading,
		auth: $state.snapshot(run.auth),
		source: tabs.active?.title ?? null
	};
};
export const pinboardPayload = () => ({ items: $state.snapshot(pinboard.items) });

/** Answers a panel window's request for its state; only the window that detached a panel feeds it. */
export function answerPanelSync(): void {
	if (regions.isDetached('response')) void emitPanelState('response', responsePayload());
	if (regions.isDetached('pinboard')) void emitPanelState('pinboard', pinboardPayload());
}
