// Under a WebDriver session, and only there, the page hands its stores and its bridge to the
// driver's scripts, which use them as the views would. A driver runs any script it likes in
// the page anyway, so this grants it nothing new.
import { environments } from '$lib/env/environments.svelte';
import { emit, invoke, listen, onCloseRequested } from '$lib/ipc';
import { settings } from '$lib/settings/settings.svelte';
import { runStore } from '$lib/send/runs.svelte';
import { saveDialog } from '$lib/response/save';

export function exposeToAutomation(): void {
	const scope = globalThis as typeof globalThis & { navigator?: Navigator; __MORVANE_E2E__?: unknown };
	if (scope.navigator?.webdriver !== true) return;
	// The save dialog is native and modal: a driver answers it by replacing `saveDialog.pick`.
	scope.__MORVANE_E2E__ = { settings, environments, runStore, saveDialog, invoke, emit, listen, onCloseRequested };
}
