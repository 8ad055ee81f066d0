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
	/** The optional Authorization header sent with every probe. */
	authorization = $state('');
	found = $state<DiscoveredSpec[] | null>(null);
	searching = $state(false);
	problem = $state<string | null>(null);

	show(tab: AddTab = 'url'): void {
		this.tab = tab;
		this.url = '';
		this.name = '';
		this.authorization = '';
		this.found = null;
		this.problem = null;
		this.open = true;
	}

	/** Disabled while a scan runs or while the base URL is blank, whichever way it is asked. */
	get canDiscover(): boolean {
		return !this.searching && this.baseUrl.trim() !== '';
	}

	async discover(): Promise<void> {
		if (!this.canDiscover) return;
		this.searching = true;
		this.problem = null;
		this.found = null;
		const authorization = this.authorization.trim();
		try {
			// The base URL goes as typed; discovery trims it itself.
			this.found = await discoverSpecs<DiscoveredSpec[]>(this.baseUrl, authorization === '' ? {} : { Authorization: authorization });
		} catch (error) {
			this.problem = errorText(error);
		} finally {
			this.searching = false;
		}
	}
}

export const addProvider = new AddProviderDialog();

export const NO_SPEC_FOUND = 'No spec found at the well-known paths. Try the URL tab if you know the exact path.';

/** A found document's line: its title, or a generic name, and its version after a middle dot. */
export const discoveredTitle = (spec: DiscoveredSpec) => `${spec.title ?? 'OpenAPI spec'}${spec.version ? ` · ${spec.version}` : ''}`;
