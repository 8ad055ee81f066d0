// The add-provider dialog's state: which tab shows, what was typed, and what discovery found.
import { discoverSpecs } from '$lib/ipc';

export type AddTab = 'url' | 'file' | 'discover';

export interface DiscoveredSpec {
	url: string;
	title?: string;
	version?: string;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class AddProviderDialog {
	open = $state(false);
	tab = $state<AddTab>('url');
	url = $state('');
	name = $state('');
	baseUrl = $state('');
	found = $state<DiscoveredSpec[] | null>(null);
	searching = $state(false);
	problem = $state<string | null>(null);

	show(tab: AddTab = 'url'): void {
		this.tab = tab;
		this.url = '';
		this.name = '';
		this.found = null;
		this.problem = null;
		this.open = true;
	}

	async discover(): Promise<void> {
		this.searching = true;
		this.problem = null;
		this.found = null;
		try {
			this.found = await discoverSpecs<DiscoveredSpec[]>(this.baseUrl.trim(), {});
		} catch (error) {
			this.problem = errorText(error);
		} finally {
			this.searching = false;
		}
	}
}

export const addProvider = new AddProviderDialog();
