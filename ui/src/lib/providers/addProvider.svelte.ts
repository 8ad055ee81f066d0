// The add-provider dialog's state: which kind and tab show, what was typed, what discovery found,
// and what a pasted address turned out to be.
import { discoverSpecs, graphqlIntrospect, mcpListTools } from '$lib/ipc';
import type { ApiProviderKind } from './providers.svelte';

export type AddTab = 'url' | 'file' | 'discover';
/** The five kinds the dialog adds; an OpenAPI or Swagger document carries no `kind` of its own. */
export type AddKind = 'openapi' | ApiProviderKind;

export const ADD_KINDS: { kind: AddKind; label: string }[] = [
	{ kind: 'openapi', label: 'OpenAPI / Swagger' },
	{ kind: 'grpc', label: 'gRPC .proto file' },
	{ kind: 'grpcReflection', label: 'gRPC reflection' },
	{ kind: 'graphql', label: 'GraphQL endpoint' },
	{ kind: 'mcp', label: 'MCP server' }
];

/** The two questions a pasted address is asked; each throws when it is not answered. */
export interface KindProbes {
	graphql(url: string): Promise<unknown>;
	mcp(url: string): Promise<unknown>;
}

const noProject = { headers: {}, workspaceDir: null, projectId: null };
const nativeProbes: KindProbes = {
	graphql: (url) => graphqlIntrospect(url, noProject),
	mcp: (url) => mcpListTools(url, noProject)
};

/**
 * What an http(s) address answers besides a document: GraphQL introspection, or MCP's initialize
 * (which listing the tools begins with). Null when it answers neither.
 */
export async function detectKind(url: string, probes: KindProbes): Promise<'graphql' | 'mcp' | null> {
	const [graphql, mcp] = await Promise.allSettled([probes.graphql(url), probes.mcp(url)]);
	if (graphql.status === 'fulfilled') return 'graphql';
	if (mcp.status === 'fulfilled') return 'mcp';
	return null;
}

export const DETECTED_TEXT: Record<'graphql' | 'mcp', string> = {
	graphql: 'This address answers GraphQL introspection, so it is offered as a GraphQL endpoint.',
	mcp: 'This address answers as an MCP server, so it is offered as one.'
};

export interface DiscoveredSpec {
	url: string;
	title?: string;
	version?: string;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class AddProviderDialog {
	open = $state(false);
	kind = $state<AddKind>('openapi');
	tab = $state<AddTab>('url');
	/** The location: the document's URL or file, the .proto file, or the server or endpoint. */
	url = $state('');
	/** The server a .proto file's calls go to. */
	target = $state('');
	name = $state('');
	/** The kind a pasted address turned out to be, once the dialog switched to it. */
	detected = $state<'graphql' | 'mcp' | null>(null);
	detecting = $state(false);
	/** Whether the user picked the kind: then the address is taken as that kind, never asked. */
	kindChosen = $state(false);
	#asked = '';
	#asking: Promise<boolean> = Promise.resolve(false);

	constructor(private readonly probes: KindProbes = nativeProbes) {}
	baseUrl = $state('');
	/** The optional Authorization header sent with every probe. */
	authorization = $state('');
	found = $state<DiscoveredSpec[] | null>(null);
	searching = $state(false);
	problem = $state<string | null>(null);

	show(tab: AddTab = 'url'): void {
		this.kind = 'openapi';
		this.tab = tab;
		this.url = '';
		this.target = '';
		this.detected = null;
		this.kindChosen = false;
		this.#asked = '';
		this.#asking = Promise.resolve(false);
		this.name = '';
		this.authorization = '';
		this.found = null;
		this.problem = null;
		this.open = true;
	}

	/** Whether the fields the chosen kind needs are filled; a question still out does not hold up a click. */
	get canAdd(): boolean {
		if (this.url.trim() === '') return false;
		return this.kind !== 'grpc' || this.target.trim() !== '';
	}

	/** The user picks the kind: no address is asked what it serves after that. */
	chooseKind(kind: AddKind): void {
		this.kind = kind;
		this.kindChosen = true;
		this.detected = null;
	}

	/**
	 * Asks an address typed for an OpenAPI document, the kind the dialog starts with, whether it
	 * is a GraphQL endpoint or an MCP server, and switches the dialog to that kind when it is;
	 * answers whether it switched. Each address is asked once: asked again while its question is
	 * out, it answers that question's answer. A kind the user chose is never second-guessed.
	 */
	detect(): Promise<boolean> {
		const url = this.url.trim();
		if (this.kindChosen || this.kind !== 'openapi' || this.tab !== 'url' || !/^https?:\/\//i.test(url)) return Promise.resolve(false);
		if (url === this.#asked) return this.#asking;
		this.#asked = url;
		this.#asking = this.#ask(url);
		return this.#asking;
	}

	async #ask(url: string): Promise<boolean> {
		this.detecting = true;
		try {
			const found = await detectKind(url, this.probes);
			// The user may have typed on or switched kind meanwhile.
			if (found === null || this.url.trim() !== url || this.kind !== 'openapi' || this.kindChosen) return false;
			this.kind = found;
			this.detected = found;
			return true;
		} finally {
			if (this.#asked === url) this.detecting = false;
		}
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
