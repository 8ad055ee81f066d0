// The page's one AI assist store, wired to the page's stores.
import { toast } from '$lib/app/toast';
import { regions } from '$lib/layout/regions.svelte';
import { apiProviders } from '$lib/providers/apiProviders';
import { settings } from '$lib/settings/settings.svelte';
import { tabs } from '$lib/tabs/tabs.svelte';
import { AiAssistStore, nativeAi } from './assist.svelte';

export const aiAssist = new AiAssistStore({
	settings: () => settings.current,
	activeTab: () => tabs.active,
	providers: () => apiProviders.providers,
	openRequest: (request) => tabs.openAdHocRequest(request),
	showPanel: () => {
		regions.open('right', true);
		regions.setActive('right', 'ai');
	},
	notify: (message) => toast.success(message),
	now: () => Date.now(),
	...nativeAi
});
