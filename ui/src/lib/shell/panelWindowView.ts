// A detached panel's window: the whole page's stylesheet, then its view (see app/pageStyles).
export async function loadPanelWindow() {
	await import('$lib/app/pageStyles');
	return import('./PanelWindow.svelte');
}
