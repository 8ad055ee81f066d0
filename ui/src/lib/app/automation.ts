// Under a WebDriver session, and only there, the page hands its stores and its bridge to the
// driver's scripts, which use them as the views would. A driver runs any script it likes in
// the page anyway, so this grants it nothing new.
import { environments } from '$lib/env/environments.svelte';
import { emit, invoke, listen, onCloseRequested } from '$lib/ipc';
import { settings } from '$lib/settings/settings.svelte';
import { runStore } from '$lib/send/runs.svelte';
import { saveDialog } from '$lib/response/save';
import { importDialog } from '$lib/import/importDialog.svelte';
import { agentApprovals } from '$lib/agent/approvals.svelte';
import { publishedTools } from '$lib/agent/publishedTools.svelte';
import { apiProviders } from '$lib/providers/apiProviders';
import { tabs } from '$lib/tabs/tabs.svelte';
import { regions } from '$lib/layout/regions.svelte';
import { agentCallLog } from '$lib/agent/callLog.svelte';
import { themes } from '$lib/themes/themes.svelte';
import { collections } from '$lib/collections/collections.svelte';
import { ask } from '$lib/app/ask';
import { updater } from '$lib/updater/updater.svelte';

export function exposeToAutomation(): void {
	const scope = globalThis as typeof globalThis & { navigator?: Navigator; __MORVANE_E2E__?: unknown };
	if (scope.navigator?.webdriver !== true) return;
	// The save and import dialogs are native and modal: a driver answers them by replacing
	// `saveDialog.pick` and `importDialog.pick`, and the app's yes-or-no questions by replacing
	// `ask.confirm`. Approval requests reach the card as the gate's do.
	scope.__MORVANE_E2E__ = {
		settings,
		environments,
		runStore,
		saveDialog,
		importDialog,
		ask,
		agentApprovals,
		apiProviders,
		publishedTools,
		tabs,
		collections,
		regions,
		agentCallLog,
		themes,
		updater,
		invoke,
		emit,
		listen,
		onCloseRequested
	};
}
