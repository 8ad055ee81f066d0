// The AI assist store: the key's presence, the question and its streamed answer, the drafting
// instruction and a short history. Memory only; a reload starts empty.
import { aiAsk, aiAskCancel, aiDraftRequest, aiKeyDelete, aiKeyPresent, aiKeySet, type AskMessage } from '$lib/ipc/commands';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import { endpointKey } from '$lib/providers/endpoints';
import type { Tab } from '$lib/tabs/tabs.svelte';
import type { Request } from '$lib/tabs/request';
import { draftedToRequest, type DraftedRequest } from './draft';
import { openApiSubset } from './subset';

export type AiMode = 'ask' | 'draft';

export interface AiHistoryEntry {
	at: number;
	mode: AiMode;
	prompt: string;
	answer?: string;
	error?: string;
	draftName?: string;
}

export interface AiContext {
	providerName: string;
	payload: string;
	/** The excerpt was longer than `CONTEXT_LIMIT` and was cut there. */
	cut: boolean;
}

export const HISTORY_LIMIT = 20;
/** How often a streamed answer is shown again while it arrives. */
export const ANSWER_PACE_MS = 250;
// An unbounded excerpt costs the user tokens and can pass the model's context window.
export const CONTEXT_LIMIT = 200_000;

export interface AiDeps {
	settings: () => { aiEnabled: boolean; aiModel: string };
	activeTab: () => Tab | null;
	providers: () => ApiProvider[];
	openRequest: (request: Request) => void;
	showPanel: () => void;
	notify: (message: string) => void;
	now: () => number;
	keyPresent: () => Promise<boolean>;
	keySet: (value: string) => Promise<void>;
	keyDelete: () => Promise<void>;
	ask: (
		model: string,
		question: string,
		context: string | null,
		onEvent: (m: AskMessage) => void,
		askId: string
	) => Promise<void>;
	cancelAsk: (askId: string) => Promise<boolean>;
	draft: (model: string, instruction: string, context: string | null) => Promise<DraftedRequest>;
}

const hasDocument = (p: ApiProvider) => typeof p.document === 'object' && p.document !== null;

const providerOfTab = (tab: Tab | null): string | null =>
	tab && (tab.doc.kind === 'provider' || tab.doc.kind === 'endpoint') ? tab.doc.providerId : null;

/** The provider whose document goes with the prompts: the active tab's, else the only one. */
export function contextProvider(tab: Tab | null, providers: ApiProvider[]): ApiProvider | null {
	const own = providerOfTab(tab);
	const active = own ? providers.find((p) => p.id === own && hasDocument(p)) : undefined;
	if (active) return active;
	const withDocuments = providers.filter(hasDocument);
	return withDocuments.length === 1 ? withDocuments[0]! : null;
}

export function buildContext(tab: Tab | null, providers: ApiProvider[]): AiContext | null {
	const provider = contextProvider(tab, providers);
	if (!provider) return null;
	let endpoints = provider.endpoints;
	if (tab && providerOfTab(tab) === provider.id && tab.doc.kind === 'endpoint') {
		const id = tab.doc.endpointId;
		const own = provider.endpoints.filter((e) => endpointKey(e) === id);
		if (own.length > 0) endpoints = own;
	}
	const subset = openApiSubset(provider.document, new Set(endpoints.map(endpointKey)));
	if (!subset) return null;
	const payload = JSON.stringify(subset, null, 2);
	const cut = payload.length > CONTEXT_LIMIT;
	return { providerName: provider.name, payload: cut ? payload.slice(0, CONTEXT_LIMIT) : payload, cut };
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export class AiAssistStore {
	keyPresent = $state(false);
	mode = $state<AiMode>('ask');
	/** Opened to be typed in: the panel puts the focus in its question or instruction once it shows. */
	focusPending = $state(false);
	question = $state('');
	answer = $state('');
	asking = $state(false);
	askError = $state<string | null>(null);
	instruction = $state('');
	drafting = $state(false);
	draftError = $state<string | null>(null);
	history = $state<AiHistoryEntry[]>([]);
	deps: AiDeps;
	#asks = 0;
	/** The question in flight, and whether the user stopped it. */
	#current: { id: string; stopped: boolean } | null = null;

	constructor(deps: AiDeps) {
		this.deps = deps;
	}

	get available(): boolean {
		return this.deps.settings().aiEnabled && this.keyPresent;
	}

	get context(): AiContext | null {
		return buildContext(this.deps.activeTab(), this.deps.providers());
	}

	async init(): Promise<void> {
		this.keyPresent = await this.deps.keyPresent().catch(() => false);
	}

	async setKey(text: string): Promise<void> {
		await this.deps.keySet(text);
		this.keyPresent = true;
	}

	async deleteKey(): Promise<void> {
		await this.deps.keyDelete();
		this.keyPresent = false;
	}

	open(mode?: AiMode): void {
		if (mode) this.mode = mode;
		this.focusPending = true;
		this.deps.showPanel();
	}

	#record(entry: Omit<AiHistoryEntry, 'at'>): void {
		this.history = [{ at: this.deps.now(), ...entry }, ...this.history].slice(0, HISTORY_LIMIT);
	}

	async ask(): Promise<void> {
		const prompt = this.question.trim();
		if (prompt === '' || this.asking) return;
		this.asking = true;
		this.askError = null;
		this.answer = '';
		const current = { id: `ask-${++this.#asks}`, stopped: false };
		this.#current = current;
		// The answer as received; the page is shown it a few times a second, not at every delta,
		// since each showing reads the whole answer again to find where it grew.
		let received = '';
		let pending: ReturnType<typeof setTimeout> | null = null;
		const show = () => {
			if (pending !== null) clearTimeout(pending);
			pending = null;
			this.answer = received;
		};
		try {
			await this.deps.ask(
				this.deps.settings().aiModel,
				prompt,
				this.context?.payload ?? null,
				(message) => {
					if (message.type === 'delta') {
						received += message.text;
						pending ??= setTimeout(show, ANSWER_PACE_MS);
					} else if (message.type === 'error' && !current.stopped) this.askError = message.message;
				},
				current.id
			);
		} catch (error) {
			// A stopped question keeps what came so far, without an error.
			if (!current.stopped) this.askError = errorText(error);
		} finally {
			show();
			this.asking = false;
			this.#current = null;
			this.#record({ mode: 'ask', prompt, answer: this.answer, ...(this.askError ? { error: this.askError } : {}) });
		}
	}

	/** Stops the question in flight. */
	async stop(): Promise<void> {
		const current = this.#current;
		if (!current || current.stopped) return;
		current.stopped = true;
		await this.deps.cancelAsk(current.id).catch(() => false);
	}

	async draft(): Promise<void> {
		const prompt = this.instruction.trim();
		if (prompt === '' || this.drafting) return;
		this.drafting = true;
		this.draftError = null;
		try {
			const drafted = await this.deps.draft(this.deps.settings().aiModel, prompt, this.context?.payload ?? null);
			const request = draftedToRequest(drafted);
			this.deps.openRequest(request);
			this.#record({ mode: 'draft', prompt, draftName: request.name });
			const dropped = Array.isArray(drafted.dropped) ? drafted.dropped : [];
			this.deps.notify(
				dropped.length > 0
					? `Draft opened as a new request tab; left out: ${dropped.join('; ')}`
					: 'Draft opened as a new request tab'
			);
		} catch (error) {
			this.draftError = errorText(error);
			this.#record({ mode: 'draft', prompt, error: this.draftError });
		} finally {
			this.drafting = false;
		}
	}

	restore(entry: AiHistoryEntry): void {
		this.mode = entry.mode;
		if (entry.mode === 'ask') {
			this.question = entry.prompt;
			this.answer = entry.answer ?? '';
			this.askError = entry.error ?? null;
		} else {
			this.instruction = entry.prompt;
			this.draftError = entry.error ?? null;
		}
	}
}

/** The wrappers the store talks to the native side through. */
export const nativeAi = {
	keyPresent: aiKeyPresent,
	keySet: aiKeySet,
	keyDelete: aiKeyDelete,
	ask: aiAsk,
	cancelAsk: aiAskCancel,
	draft: (model: string, instruction: string, context: string | null) =>
		aiDraftRequest<DraftedRequest>(model, instruction, context)
};
