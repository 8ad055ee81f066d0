// The editor tabs: tab ids derived from documents, opening, closing, the closed-tab stack,
// guarded close and saving a request into its collection.
import { pickFile } from '$lib/ipc';
import { ask } from '$lib/app/ask';
import { toast, errorText } from '$lib/app/toast';
import type { Protocol, Request } from './request';
import { comparable, placeOf } from '$lib/collections/requestPlace';
import { mergeEdits } from './merge';

export type TabMode = 'overview' | 'docs' | 'editor' | 'form';
export const TAB_MODES: { mode: TabMode; label: string }[] = [
	{ mode: 'overview', label: 'Overview' },
	{ mode: 'docs', label: 'Docs' },
	{ mode: 'editor', label: 'Editor' },
	{ mode: 'form', label: 'Form' }
];

/** The modes a tab's content shows differently; none for a tab whose content has one face. */
export function modesFor(doc: TabDoc): TabMode[] {
	switch (doc.kind) {
		case 'request':
			return ['editor', 'form'];
		case 'endpoint':
			return TAB_MODES.map((m) => m.mode);
		case 'provider':
			return ['overview', 'editor'];
		default:
			return [];
	}
}

/** Which request of which collection file a tab holds: its index there and the name it has there. */
export interface RequestSource {
	collectionPath: string;
	/** -1 once the file no longer holds the request. */
	index: number;
	/** The request's name in the file as the tab last read or wrote it; without it, the index alone. */
	name?: string;
}

/** Why a save was refused: the request changed in its file (to `theirs`), or the file no longer holds it. */
export type SaveConflict = { kind: 'changed'; theirs: Request } | { kind: 'gone' };

export type TabDoc =
	| {
			kind: 'request';
			reqId: string;
			req: Request;
			source?: RequestSource;
			targetPath?: string;
			/** The saved request's JSON text as this tab last read or wrote it. */
			base?: string;
			/** Set while the file holds another copy than `base` under the tab's own edits. */
			changedOnDisk?: boolean;
	  }
	| { kind: 'endpoint'; providerId: string; endpointId: string }
	| { kind: 'provider'; providerId: string }
	| { kind: 'provider-settings'; providerId: string }
	| { kind: 'spec-history'; providerId: string }
	| { kind: 'folder-settings'; collectionPath: string }
	| { kind: 'auth-script'; providerName: string; path: string }
	| { kind: 'view'; view: string; instance?: string };

export interface Tab {
	id: string;
	doc: TabDoc;
	title: string;
	mode: TabMode;
}

interface ClosedTab {
	doc: TabDoc;
	title: string;
	mode: TabMode;
}

export const CLOSED_STACK_SIZE = 10;

export function tabId(doc: TabDoc): string {
	switch (doc.kind) {
		case 'request':
			return `r:${doc.reqId}`;
		case 'endpoint':
			return `e:${doc.providerId}:${doc.endpointId}`;
		case 'provider':
			return `p:${doc.providerId}`;
		case 'provider-settings':
			return `ps:${doc.providerId}`;
		case 'spec-history':
			return `sh:${doc.providerId}`;
		case 'folder-settings':
			return `fs:${doc.collectionPath}`;
		case 'auth-script':
			return `as:${doc.path}`;
		case 'view':
			return doc.instance === undefined ? `v:${doc.view}` : `v:${doc.view}:${doc.instance}`;
	}
}

export const collectionReqId = (source: RequestSource) => `c:${source.collectionPath}#${source.index}`;

/**
 * True for documents whose sends show in the Response region. A provider's overview and the
 * chains view show their results in place, and a WebSocket session in its own editor.
 */
export function showsResponsePanel(doc: TabDoc | null | undefined): boolean {
	if (!doc) return false;
	return doc.kind === 'endpoint' || (doc.kind === 'request' && doc.req.protocol !== 'websocket');
}

export const isUnsavedTab = (tab: Tab) => tab.doc.kind === 'request' && !tab.doc.source;

/** A saved request's tab holding edits its file does not have. */
export const isEdited = (tab: Tab) =>
	tab.doc.kind === 'request' && tab.doc.base !== undefined && comparable(tab.doc.req) !== comparable(JSON.parse(tab.doc.base));

/** A tab whose edits would be lost if it closed now: a new request with an address, or an edited saved one. */
export const needsSaving = (tab: Tab) =>
	tab.doc.kind === 'request' && (tab.doc.source ? isEdited(tab) : tab.doc.req.url.trim() !== '');

/** What the tabs need of the rest of the page. */
export interface TabDeps {
	defaultProtocol(): Protocol;
	defaultEndpointView(): TabMode;
	confirmCloseUnsaved(): boolean;
	confirm(message: string): Promise<boolean>;
	/** The index of the choice taken, or null when dismissed. */
	choose(message: string, choices: string[]): Promise<number | null>;
	/** The open collections workspace folder, or null. */
	workspace(): string | null;
	pickWorkspace(): Promise<string | null>;
	openWorkspace(folder: string): Promise<void>;
	/** Writes the request into its collection and answers where it now lives. */
	saveRequest(
		req: Request,
		source: RequestSource | undefined,
		targetPath: string | undefined,
		base?: string
	): Promise<RequestSource>;
	/** Whether a save was refused because of what is in the file now: then it asks first. */
	saveConflict(error: unknown): SaveConflict | null;
	/** A tab's id changed: what is kept per tab moves with it. */
	rekey(from: string, to: string): void;
}

const noDeps: TabDeps = {
	defaultProtocol: () => 'http',
	defaultEndpointView: () => 'docs',
	confirmCloseUnsaved: () => true,
	confirm: (message) => ask.confirm(message),
	choose: (message, choices) => ask.choose(message, choices),
	workspace: () => null,
	pickWorkspace: () => pickFile('workspace'),
	openWorkspace: async () => {},
	saveRequest: async () => {
		throw new Error('no collections');
	},
	saveConflict: () => null,
	rekey: () => {}
};

export class TabStore {
	tabs = $state<Tab[]>([]);
	activeId = $state<string | null>(null);
	/** The request tab whose URL field takes the focus once it shows. */
	focusUrlOf = $state<string | null>(null);
	closed = $state<ClosedTab[]>([]);
	readonly active = $derived(this.tabs.find((t) => t.id === this.activeId) ?? null);
	readonly mode = $derived<TabMode>(this.active?.mode ?? 'docs');
	#counter = 0;
	deps: TabDeps;

	constructor(deps: Partial<TabDeps> = {}) {
		this.deps = { ...noDeps, ...deps };
	}

	link(deps: Partial<TabDeps>): void {
		this.deps = { ...this.deps, ...deps };
	}

	#initialMode(doc: TabDoc): TabMode {
		switch (doc.kind) {
			case 'request':
				return 'form';
			case 'provider':
				return 'overview';
			case 'endpoint':
				return this.deps.defaultEndpointView();
			default:
				return 'docs';
		}
	}

	/** Adds the tab at the end or refreshes the one with the same id, then activates it. */
	#open(doc: TabDoc, title: string, mode?: TabMode): Tab {
		const id = tabId(doc);
		const existing = this.tabs.find((t) => t.id === id);
		if (existing) {
			existing.title = title;
			existing.doc = doc;
			if (mode) existing.mode = mode;
		} else {
			this.tabs.push({ id, doc, title, mode: mode ?? this.#initialMode(doc) });
		}
		this.activeId = id;
		return this.tabs.find((t) => t.id === id)!;
	}

	#nextReqId(): string {
		this.#counter += 1;
		return `n${this.#counter}`;
	}

	openProvider(providerId: string, title: string) {
		return this.#open({ kind: 'provider', providerId }, title);
	}
	openEndpoint(providerId: string, endpointId: string, title: string) {
		return this.#open({ kind: 'endpoint', providerId, endpointId }, title);
	}
	openProviderSettings(providerId: string, name: string) {
		return this.#open({ kind: 'provider-settings', providerId }, `${name} · Settings`);
	}
	openSpecHistory(providerId: string, name: string) {
		return this.#open({ kind: 'spec-history', providerId }, `${name} · History`);
	}
	openFolderSettings(collectionPath: string, name: string) {
		return this.#open({ kind: 'folder-settings', collectionPath }, `${name} · Settings`);
	}

	#newRequestDoc(req: Request, targetPath?: string): TabDoc {
		const doc: TabDoc = { kind: 'request', reqId: this.#nextReqId(), req };
		if (targetPath !== undefined) doc.targetPath = targetPath;
		return doc;
	}

	newRequest(targetPath?: string) {
		const req: Request = { name: 'New request', protocol: this.deps.defaultProtocol(), method: 'GET', url: '', headers: {} };
		const tab = this.#open(this.#newRequestDoc(req, targetPath), 'New request');
		// A new request starts with its address.
		this.focusUrlOf = tab.id;
		return tab;
	}
	newRequestFrom(request: Request, targetPath?: string) {
		return this.#open(this.#newRequestDoc(request, targetPath), request.name?.trim() || 'New request');
	}
	newLangGraphRequest(targetPath?: string) {
		const req: Request = {
			name: 'New agent run',
			protocol: 'langgraph',
			method: 'POST',
			url: '',
			headers: { 'Content-Type': 'application/json' },
			langgraph: { input: '', streamMode: 'stream' }
		};
		return this.#open(this.#newRequestDoc(req, targetPath), 'New agent run');
	}
	openAdHocRequest(request: Request) {
		return this.#open(this.#newRequestDoc(request), request.name || 'Request');
	}
	openCollectionRequest(collectionPath: string, index: number, request: Request) {
		const source: RequestSource = { collectionPath, index, name: request.name };
		const base = JSON.stringify(request);
		const doc: TabDoc = { kind: 'request', reqId: collectionReqId(source), req: request, source, base };
		// The request's tab with edits of its own is shown as it is, never replaced by the file's copy.
		const open = this.tabs.find((t) => t.id === tabId(doc));
		if (open && isEdited(open)) {
			this.activeId = open.id;
			return open;
		}
		return this.#open(doc, request.name || 'Request');
	}

	/**
	 * Keeps the tabs of a collection file in step with its requests as just read from disk: each
	 * follows its request (by the name it had there) to its index now; a tab without edits takes
	 * the file's copy; a tab whose request is gone keeps its edits and is told so when it saves.
	 */
	follow(collectionPath: string, requests: readonly Request[]): void {
		const moved: [Tab, string][] = [];
		for (const tab of this.tabs) {
			const doc = tab.doc;
			if (doc.kind !== 'request' || doc.source?.collectionPath !== collectionPath || doc.source.index < 0) continue;
			const at = placeOf(requests, doc.source.index, doc.source.name);
			const before = tab.id;
			if (at < 0) {
				// Its id named an index that another request may take; a fresh id keeps them apart.
				doc.source = { ...doc.source, index: -1 };
				doc.reqId = this.#nextReqId();
			} else {
				const fresh = requests[at]!;
				if (!isEdited(tab)) {
					if (comparable(fresh) !== comparable(doc.req)) this.#take(tab, fresh);
				} else {
					// Its edits stay; the tab shows at once that Save will ask which copy to keep.
					const changed = doc.base !== undefined && comparable(fresh) !== comparable(JSON.parse(doc.base));
					if (changed) doc.changedOnDisk = true;
					else delete doc.changedOnDisk;
				}
				if (at === doc.source.index) continue;
				doc.source = { ...doc.source, index: at };
				doc.reqId = collectionReqId(doc.source);
			}
			tab.id = tabId(doc);
			moved.push([tab, before]);
		}
		// Through keys of their own, so a tab moving onto an index another tab is leaving takes
		// none of that tab's state.
		const active = moved.find(([, before]) => before === this.activeId)?.[0];
		for (const [, before] of moved) this.deps.rekey(before, `${before}~moving`);
		for (const [tab, before] of moved) this.deps.rekey(`${before}~moving`, tab.id);
		if (active) this.activeId = active.id;
	}

	/** The tab shows the file's copy of its request, edits and all gone. */
	#take(tab: Tab, fresh: Request): void {
		if (tab.doc.kind !== 'request') return;
		tab.doc.req = structuredClone($state.snapshot(fresh) as Request);
		tab.doc.base = JSON.stringify(fresh);
		delete tab.doc.changedOnDisk;
		tab.title = fresh.name || tab.title;
	}

	#rekey(tab: Tab, before: string): void {
		tab.id = tabId(tab.doc);
		if (tab.id === before) return;
		this.deps.rekey(before, tab.id);
		if (this.activeId === before) this.activeId = tab.id;
	}
	openView(view: string, title: string) {
		return this.#open({ kind: 'view', view }, title);
	}
	openAgentSession(instance: string, title: string) {
		return this.#open({ kind: 'view', view: 'agent', instance }, title);
	}
	openAuthScript(providerName: string, path: string) {
		const title = path.split('/').filter(Boolean).pop() ?? path;
		return this.#open({ kind: 'auth-script', providerName, path }, title || path);
	}

	activate(id: string): void {
		if (this.tabs.some((t) => t.id === id)) this.activeId = id;
	}

	/** Removes tabs; when the active one goes, `fallback` picks the new active tab. */
	#remove(ids: Set<string>, fallback: (before: Tab[], index: number) => string | null): void {
		const before = this.tabs;
		const activeIndex = before.findIndex((t) => t.id === this.activeId);
		this.tabs = before.filter((t) => !ids.has(t.id));
		if (this.activeId !== null && ids.has(this.activeId)) this.activeId = fallback(before, activeIndex);
	}

	close(id: string): void {
		const index = this.tabs.findIndex((t) => t.id === id);
		if (index < 0) return;
		const tab = this.tabs[index]!;
		this.closed.push({ doc: $state.snapshot(tab.doc) as TabDoc, title: tab.title, mode: tab.mode });
		if (this.closed.length > CLOSED_STACK_SIZE) this.closed.shift();
		this.#remove(new Set([id]), () => {
			const remaining = this.tabs;
			return (remaining[index - 1] ?? remaining[index])?.id ?? null;
		});
	}

	reopenClosed(): void {
		const entry = this.closed.pop();
		if (entry) this.#open(entry.doc, entry.title, entry.mode);
	}

	/** Forgets closed tabs, so none is reopened into another project's file. */
	clearClosed(): void {
		this.closed = [];
	}

	closeActive(): void {
		if (this.activeId !== null) this.close(this.activeId);
	}

	/** The provider's tabs take its new name. */
	retitleProvider(providerId: string, name: string): void {
		const suffix: Partial<Record<TabDoc['kind'], string>> = { provider: '', 'provider-settings': ' · Settings', 'spec-history': ' · History' };
		for (const tab of this.tabs) {
			const more = suffix[tab.doc.kind];
			if (more !== undefined && 'providerId' in tab.doc && tab.doc.providerId === providerId) tab.title = `${name}${more}`;
		}
	}

	/** Names the single-tab editors (of chains, of auth providers) after what they show, by view. */
	nameViews(titles: Record<string, string>): void {
		for (const tab of this.tabs) {
			if (tab.doc.kind !== 'view' || tab.doc.instance !== undefined) continue;
			const title = titles[tab.doc.view];
			if (title !== undefined && tab.title !== title) tab.title = title;
		}
	}

	retitle(id: string, title: string): void {
		const tab = this.tabs.find((t) => t.id === id);
		if (tab) tab.title = title;
	}

	closeAuthScript(path: string): void {
		this.close(tabId({ kind: 'auth-script', providerName: '', path }));
	}
	closeFolderSettings(collectionPath: string): void {
		this.close(tabId({ kind: 'folder-settings', collectionPath }));
	}

	remapCollectionRequest(collectionPath: string, map: Map<number, number | null>): void {
		const target = (tab: Tab) =>
			tab.doc.kind === 'request' && tab.doc.source?.collectionPath === collectionPath && map.has(tab.doc.source.index)
				? map.get(tab.doc.source.index)
				: undefined;
		// Closing first, so a renamed tab never shares an id with one about to close.
		for (const tab of this.tabs.filter((t) => target(t) === null)) this.close(tab.id);
		for (const tab of this.tabs) {
			const next = target(tab);
			if (tab.doc.kind !== 'request' || next === undefined || next === null || next === tab.doc.source?.index) continue;
			const wasActive = this.activeId === tab.id;
			const before = tab.id;
			tab.doc.source = { ...tab.doc.source, collectionPath, index: next };
			tab.doc.reqId = collectionReqId(tab.doc.source);
			tab.id = tabId(tab.doc);
			this.deps.rekey(before, tab.id);
			if (wasActive) this.activeId = tab.id;
		}
	}

	cycle(step: number): void {
		const count = this.tabs.length;
		if (count === 0) return;
		const at = this.tabs.findIndex((t) => t.id === this.activeId);
		const from = at < 0 ? -1 : at;
		const next = (((from + step) % count) + count) % count;
		this.activeId = this.tabs[next]!.id;
	}

	setMode(mode: TabMode): void {
		if (this.active && modesFor(this.active.doc).includes(mode)) this.active.mode = mode;
	}

	closeProvider(providerId: string): void {
		const kinds = new Set(['provider', 'endpoint', 'provider-settings', 'spec-history']);
		const ids = new Set(
			this.tabs
				.filter((t) => kinds.has(t.doc.kind) && (t.doc as { providerId?: string }).providerId === providerId)
				.map((t) => t.id)
		);
		this.#remove(ids, () => this.tabs.at(-1)?.id ?? null);
	}

	clear(): void {
		this.tabs = [];
		this.activeId = null;
	}

	/** The tabs whose edits closing them would lose, as far as the user wants to be asked. */
	get unsaved(): Tab[] {
		return this.deps.confirmCloseUnsaved() ? this.tabs.filter(needsSaving) : [];
	}

	/**
	 * Asks about each tab the user would lose edits of by `leaving` ("Close", "Switch projects"...):
	 * save it, leave without saving, or cancel. True when every one was saved or let go.
	 */
	async settle(leaving: string, ids?: readonly string[]): Promise<boolean> {
		for (const tab of this.unsaved.filter((t) => !ids || ids.includes(t.id))) {
			const key = tab.id;
			this.activate(key);
			const choice = await this.deps.choose(`"${tab.title}" isn't saved. ${leaving} without saving?`, [
				'Save',
				`${leaving} without saving`,
				'Cancel'
			]);
			if (choice === 1) continue;
			if (choice !== 0) return false;
			const current = this.tabs.find((t) => t.id === key) ?? this.tabs.find((t) => t.doc === tab.doc);
			if (current && !(await this.#save(current))) return false;
		}
		return true;
	}

	async closeTabGuarded(id: string): Promise<void> {
		const tab = this.tabs.find((t) => t.id === id);
		if (!tab) return;
		const doc = tab.doc;
		if (!(await this.settle('Close', [id]))) return;
		// Saving may have given the tab another id.
		const current = this.tabs.find((t) => t.doc === doc);
		if (current) this.close(current.id);
	}

	async closeOtherTabs(id: string): Promise<void> {
		for (const tab of this.tabs.filter((t) => t.id !== id)) await this.closeTabGuarded(tab.id);
	}

	async closeAllTabs(): Promise<void> {
		for (const tab of [...this.tabs]) await this.closeTabGuarded(tab.id);
	}

	closeSavedTabs(): void {
		// A saved request's tab with edits is not saved: it stays, as a new request's does.
		for (const tab of this.tabs.filter((t) => !isUnsavedTab(t) && !needsSaving(t))) this.close(tab.id);
	}

	async saveActiveRequest(): Promise<void> {
		if (this.active) await this.#save(this.active);
	}

	/** Saves a request tab into its collection; true once it is saved. */
	async #save(tab: Tab): Promise<boolean> {
		if (tab.doc.kind !== 'request') return false;
		const tabKey = tab.id;
		try {
			if (this.deps.workspace() === null) {
				const folder = await this.deps.pickWorkspace();
				if (folder === null) return false;
				await this.deps.openWorkspace(folder);
			}
			const doc = tab.doc;
			const edited = $state.snapshot(doc.req) as Request;
			let req = edited;
			const from = doc.source && { ...doc.source };
			let source: RequestSource;
			try {
				source = await this.deps.saveRequest(req, from, doc.targetPath, doc.base);
			} catch (error) {
				const conflict = this.deps.saveConflict(error);
				if (conflict === null || !from) throw error;
				const notSaved = () => toast.info('Not saved: the file keeps its copy, and this tab keeps its edits');
				// Never a silent overwrite: the user picks.
				if (conflict.kind === 'gone') {
					if (!(await this.deps.confirm(`${errorText(error)}. Save this tab's copy as a new request?`))) return notSaved(), false;
					source = await this.deps.saveRequest(req, undefined, from.collectionPath);
				} else {
					const theirs = conflict.theirs;
					const both = doc.base === undefined ? null : mergeEdits(JSON.parse(doc.base) as Request, req, theirs);
					const choices = [...(both ? ['Keep both'] : []), "Keep this tab's", "Reload the file's", 'Cancel'];
					const said = both ? 'The two changes touch different fields.' : 'Both changed the same field.';
					const choice = await this.deps.choose(`${errorText(error)}. ${said}`, choices);
					const picked = choice === null ? 'Cancel' : choices[choice];
					if (picked === "Reload the file's") {
						const current = this.tabs.find((t) => t.doc === doc);
						if (current) this.#take(current, theirs);
						toast.info("This tab shows the file's copy now");
						return false;
					}
					if (picked !== 'Keep both' && picked !== "Keep this tab's") return notSaved(), false;
					if (picked === 'Keep both') req = both!;
					// Saved against the copy just seen: a third change meanwhile fails the save, never lost.
					source = await this.deps.saveRequest(req, from, undefined, JSON.stringify(theirs));
				}
			}
			// Found by its document too: a reread may have given the tab another id meanwhile.
			const current = this.tabs.find((t) => t.id === tabKey) ?? this.tabs.find((t) => t.doc === doc);
			if (current && current.doc.kind === 'request') {
				const before = current.id;
				if (req !== edited) current.doc.req = structuredClone(req);
				current.doc.base = JSON.stringify(req);
				delete current.doc.changedOnDisk;
				current.doc.source = source;
				current.doc.reqId = collectionReqId(source);
				delete current.doc.targetPath;
				current.title = req.name || current.title;
				// Saving can land on an index another tab already shows; the saved tab wins.
				const id = tabId(current.doc);
				this.tabs = this.tabs.filter((t) => t === current || t.id !== id);
				this.#rekey(current, before);
			}
			toast.success('Request saved');
			return true;
		} catch (error) {
			toast.error(`Save failed: ${errorText(error)}`);
			return false;
		}
	}
}

export const tabs = new TabStore();
