import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setToastSink, type ToastSink } from '$lib/app/toast';
import { modesFor, TabStore, showsResponsePanel, type RequestSource, type TabDeps, type TabDoc } from './tabs.svelte';
import { TabUiStore } from './tabUi.svelte';
import { formSections, pathVariables, type Request } from './request';
import { comparable as comparableOf } from '$lib/collections/requestPlace';

const req = (name: string, url = ''): Request => ({ name, method: 'GET', url });

let toasts: string[];
let previousSink: ToastSink;
beforeEach(() => {
	toasts = [];
	previousSink = setToastSink((kind, message) => toasts.push(`${kind}: ${message}`));
});
afterEach(() => setToastSink(previousSink));

function store(deps: Partial<TabDeps> = {}) {
	const questions: string[] = [];
	const tabs = new TabStore({
		confirm: async (message) => {
			questions.push(message);
			return false;
		},
		choose: async (message) => {
			questions.push(message);
			return 2;
		},
		...deps
	});
	return { tabs, questions };
}

function threeViews(tabs: TabStore) {
	tabs.openView('settings', 'Settings');
	tabs.openView('history', 'History');
	tabs.openView('themes', 'Themes');
}

describe('tab store', () => {
	it('derives the tab id from the document, so opening twice reaches one tab', () => {
		const { tabs } = store();
		tabs.openCollectionRequest('api/users.yaml', 2, req('List'));
		tabs.openCollectionRequest('api/users.yaml', 2, req('List users'));
		tabs.openView('agent', 'Agent');
		tabs.openAgentSession('s1', 'Session one');
		expect(tabs.tabs.map((t) => [t.id, t.title])).toEqual([
			['r:c:api/users.yaml#2', 'List users'],
			['v:agent', 'Agent'],
			['v:agent:s1', 'Session one']
		]);
	});

	it.each([
		['the active middle of three', 1, 'v:settings'],
		['the first of three', 0, 'v:history']
	])('closing %s activates the right neighbour', (_, index, expected) => {
		const { tabs } = store();
		threeViews(tabs);
		const id = tabs.tabs[index]!.id;
		tabs.activate(id);
		tabs.close(id);
		expect(tabs.activeId).toBe(expected);
	});

	it('reopens only the last ten closed tabs, newest first, each in its old mode', () => {
		const { tabs } = store();
		for (let i = 0; i < 11; i++) tabs.openView(`view${i}`, `View ${i}`);
		tabs.activate('v:view10');
		tabs.setMode('editor');
		for (let i = 10; i >= 0; i--) tabs.close(`v:view${i}`);
		const reopened: string[] = [];
		for (let i = 0; i < 12; i++) {
			tabs.reopenClosed();
			reopened.push(tabs.activeId ?? '');
		}
		expect(new Set(reopened).size).toBe(10);
		expect(reopened[0]).toBe('v:view0');
		expect(tabs.tabs.find((t) => t.id === 'v:view10')).toBeUndefined();
		expect(tabs.tabs.find((t) => t.id === 'v:view9')?.mode).toBe('docs');
		expect(tabs.closed).toEqual([]);
	});

	it('remaps collection requests after a delete: index 2 closes, index 3 becomes 2 and stays active', () => {
		const { tabs } = store();
		tabs.openCollectionRequest('c.yaml', 2, req('two'));
		tabs.openCollectionRequest('c.yaml', 3, req('three'));
		tabs.remapCollectionRequest('c.yaml', new Map([[2, null], [3, 2]]));
		expect(tabs.tabs.map((t) => t.id)).toEqual(['r:c:c.yaml#2']);
		expect(tabs.active?.title).toBe('three');
		tabs.openCollectionRequest('c.yaml', 2, req('three again'));
		expect(tabs.tabs.length).toBe(1);
	});

	it('cycles with wrap-around, starting before the first tab when none is active', () => {
		const { tabs } = store();
		threeViews(tabs);
		tabs.cycle(1);
		expect(tabs.activeId).toBe('v:settings');
		tabs.cycle(-2);
		expect(tabs.activeId).toBe('v:history');
		tabs.clear();
		tabs.cycle(1);
		expect(tabs.activeId).toBeNull();
	});

	it('gives each kind its first mode', () => {
		const { tabs } = store({ defaultEndpointView: () => 'editor' });
		expect(tabs.newRequest().mode).toBe('form');
		expect(tabs.openProvider('p', 'P').mode).toBe('overview');
		expect(tabs.openEndpoint('p', 'e', 'E').mode).toBe('editor');
		expect(tabs.openFolderSettings('a.yaml', 'A').mode).toBe('docs');
	});

	it('closes every tab of a provider, not through the closed-tab stack', () => {
		const { tabs } = store();
		tabs.openProvider('p', 'P');
		tabs.openView('history', 'History');
		tabs.openEndpoint('p', 'e', 'E');
		tabs.openSpecHistory('p', 'P');
		tabs.closeProvider('p');
		expect(tabs.tabs.map((t) => t.id)).toEqual(['v:history']);
		expect(tabs.activeId).toBe('v:history');
		expect(tabs.closed).toEqual([]);
	});
});

describe('views named after what they show', () => {
	it('names the chain and auth provider editors by their selection, and leaves other tabs alone', () => {
		const { tabs } = store();
		tabs.openView('chains', 'Chains');
		tabs.openView('auth', 'Auth providers');
		tabs.openView('history', 'History');
		tabs.openAgentSession('s1', 'Session one');
		tabs.openProvider('p1', 'Shop API');
		const cases: { titles: Record<string, string>; shown: string[] }[] = [
			{ titles: { chains: 'checkout', auth: 'staff-sso' }, shown: ['checkout', 'staff-sso', 'History', 'Session one', 'Shop API'] },
			// The agent view's sessions are titled apart; a title given for a view kind never reaches them.
			{ titles: { agent: 'Agent', history: 'History' }, shown: ['checkout', 'staff-sso', 'History', 'Session one', 'Shop API'] },
			{ titles: { chains: 'Chains' }, shown: ['Chains', 'staff-sso', 'History', 'Session one', 'Shop API'] }
		];
		for (const c of cases) {
			tabs.nameViews(c.titles);
			expect(tabs.tabs.map((t) => t.title), JSON.stringify(c.titles)).toEqual(c.shown);
		}
	});
});

describe('guarded close and save', () => {
	it('asks before closing an unsaved request with a URL, and keeps it when declined', async () => {
		const { tabs, questions } = store();
		const tab = tabs.newRequestFrom(req('Draft', ' https://x '));
		await tabs.closeTabGuarded(tab.id);
		expect(questions).toEqual([`"Draft" isn't saved. Close without saving?`]);
		expect(tabs.tabs.length).toBe(1);
	});

	it('asks save, leave or cancel for each tab with edits, and stops at the first that is kept', async () => {
		const SAVE = 0,
			LEAVE = 1,
			CANCEL = 2;
		const cases: { name: string; answers: (number | null)[]; saveFails?: boolean; left: boolean; saved: string[]; asked: number }[] = [
			{ name: 'both let go', answers: [LEAVE, LEAVE], left: true, saved: [], asked: 2 },
			{ name: 'both saved', answers: [SAVE, SAVE], left: true, saved: ['Draft', 'Edited'], asked: 2 },
			{ name: 'the second kept', answers: [LEAVE, CANCEL], left: false, saved: [], asked: 2 },
			{ name: 'the first dismissed', answers: [null], left: false, saved: [], asked: 1 },
			{ name: 'a save that fails keeps it', answers: [SAVE], saveFails: true, left: false, saved: [], asked: 1 }
		];
		for (const c of cases) {
			const answers = [...c.answers];
			const saved: string[] = [];
			const { tabs, questions } = store({
				workspace: () => '/w',
				choose: async (message) => {
					questions.push(message);
					return answers.shift() ?? CANCEL;
				},
				saveRequest: async (r, source) => {
					if (c.saveFails) throw new Error('disk full');
					saved.push(r.name);
					return source ?? { collectionPath: '/w/c.yaml', index: 9 };
				}
			});
			tabs.newRequestFrom(req('Draft', 'http://x'));
			tabs.newRequest();
			tabs.openView('history', 'History');
			const edited = tabs.openCollectionRequest('/w/c.yaml', 0, req('Edited', 'http://a'));
			tabs.openCollectionRequest('/w/c.yaml', 1, req('Untouched', 'http://b'));
			if (edited.doc.kind === 'request') edited.doc.req.url = 'http://a/changed';
			expect(await tabs.settle('Switch projects'), c.name).toBe(c.left);
			expect([saved, questions.length], c.name).toEqual([c.saved, c.asked]);
			expect(questions[0]).toBe(`"Draft" isn't saved. Switch projects without saving?`);
		}
	});

	it('asks before closing a saved request with edits, and closes it once saved', async () => {
		const { tabs, questions } = store({
			workspace: () => '/w',
			choose: async (message) => (questions.push(message), 0),
			saveRequest: async (_r, source) => source!
		});
		const tab = tabs.openCollectionRequest('/w/c.yaml', 0, req('Edited', 'http://a'));
		if (tab.doc.kind === 'request') tab.doc.req.method = 'POST';
		await tabs.closeTabGuarded(tab.id);
		expect([questions, tabs.tabs]).toEqual([[`"Edited" isn't saved. Close without saving?`], []]);
	});

	it('closes a new request with an empty URL without a question', async () => {
		const { tabs, questions } = store();
		await tabs.closeTabGuarded(tabs.newRequest().id);
		expect(questions).toEqual([]);
		expect(tabs.tabs).toEqual([]);
	});

	it('"Close saved" leaves exactly the tabs with edits: new requests and edited saved ones', () => {
		const { tabs } = store();
		tabs.openCollectionRequest('c.yaml', 0, req('saved'));
		const edited = tabs.openCollectionRequest('c.yaml', 1, req('edited'));
		edited.doc.kind === 'request' && (edited.doc.req.url = 'http://changed');
		const unsaved = tabs.newRequestFrom(req('draft', 'http://x'));
		tabs.openView('history', 'History');
		tabs.closeSavedTabs();
		expect(tabs.tabs.map((t) => t.id)).toEqual([edited.id, unsaved.id]);
	});

	it('saves a new request into its collection, retitles it and moves it to its collection id', async () => {
		const saves: [Request, RequestSource | undefined, string | undefined][] = [];
		const { tabs } = store({
			workspace: () => '/w',
			saveRequest: async (r, source, target) => {
				saves.push([r, source, target]);
				return { collectionPath: '/w/c.yaml', index: 4 };
			}
		});
		const tab = tabs.newRequest('/w/c.yaml');
		tab.doc.kind === 'request' && (tab.doc.req.name = 'Users');
		await tabs.saveActiveRequest();
		expect(saves).toEqual([[{ name: 'Users', protocol: 'http', method: 'GET', url: '', headers: {} }, undefined, '/w/c.yaml']]);
		expect(tabs.active?.id).toBe('r:c:/w/c.yaml#4');
		expect(tabs.active?.title).toBe('Users');
		expect(tabs.active?.doc).not.toHaveProperty('targetPath');
		expect(toasts).toEqual(['success: Request saved']);
	});

	it('moves per-tab state with a tab whose id changes on save or remap', async () => {
		const moves: [string, string][] = [];
		const { tabs } = store({
			workspace: () => '/w',
			saveRequest: async () => ({ collectionPath: '/w/c.yaml', index: 0 }),
			rekey: (from, to) => void moves.push([from, to])
		});
		const first = tabs.newRequest().id;
		await tabs.saveActiveRequest();
		await tabs.saveActiveRequest();
		tabs.remapCollectionRequest('/w/c.yaml', new Map([[0, 3]]));
		expect(moves).toEqual([
			[first, 'r:c:/w/c.yaml#0'],
			['r:c:/w/c.yaml#0', 'r:c:/w/c.yaml#3']
		]);
	});

	it('asks for a workspace folder first, and does nothing when cancelled', async () => {
		let saved = 0;
		const { tabs } = store({
			pickWorkspace: async () => null,
			saveRequest: async () => {
				saved += 1;
				return { collectionPath: 'x', index: 0 };
			}
		});
		tabs.newRequest();
		await tabs.saveActiveRequest();
		expect(saved).toBe(0);
		expect(toasts).toEqual([]);
	});

	it('asks before saving anew a request the file no longer holds', async () => {
		class Refused extends Error {
			constructor() {
				super('"Users" is no longer in c.yaml');
			}
		}
		const old = JSON.stringify(req('Users', 'http://old'));
		const cases: [boolean, unknown[]][] = [
			[false, [['/w/c.yaml', old]]],
			[true, [['/w/c.yaml', old], [undefined, undefined, '/w/c.yaml']]]
		];
		for (const [answer, saves] of cases) {
			const calls: unknown[] = [];
			const { tabs, questions } = store({
				workspace: () => '/w',
				confirm: async (message) => {
					questions.push(message);
					return answer;
				},
				saveConflict: (error) => (error instanceof Refused ? { kind: 'gone' } : null),
				saveRequest: async (r, source, target, base) => {
					calls.push(source ? [source.collectionPath, base] : [undefined, base, target]);
					if (calls.length === 1) throw new Refused();
					return { collectionPath: '/w/c.yaml', index: 4, name: r.name };
				}
			});
			toasts = [];
			const tab = tabs.openCollectionRequest('/w/c.yaml', 0, req('Users', 'http://old'));
			tab.doc.kind === 'request' && (tab.doc.req.url = 'http://mine');
			await tabs.saveActiveRequest();
			const label = `gone ${answer}`;
			expect(questions, label).toEqual([`${new Refused().message}. Save this tab's copy as a new request?`]);
			expect(calls, label).toEqual(saves);
			expect(toasts, label).toEqual([answer ? 'success: Request saved' : 'info: Not saved: the file keeps its copy, and this tab keeps its edits']);
			const doc = tabs.active!.doc;
			if (doc.kind !== 'request') throw new Error('not a request tab');
			expect(doc.req.url, label).toBe('http://mine');
			// Once saved, the tab's copy is what the file holds, where the file holds it.
			expect(doc.base, label).toBe(JSON.stringify(answer ? doc.req : req('Users', 'http://old')));
			expect(tabs.active!.id, label).toBe(answer ? 'r:c:/w/c.yaml#4' : 'r:c:/w/c.yaml#0');
		}
	});

	it('over a request that changed in its file, offers both copies where the changes touch different fields, or one of them', async () => {
		class Changed extends Error {
			constructor(readonly theirs: Request) {
				super('"Users" changed in its file since this tab opened it');
			}
		}
		const opened: Request = { ...req('Users', 'http://old'), headers: { Accept: 'json' } };
		const withHeader: Request = { ...opened, headers: { Accept: 'json', 'X-Team': '1' } };
		const otherUrl: Request = { ...opened, url: 'http://theirs' };
		const MINE = 'http://mine';
		const cases: {
			name: string;
			theirs: Request;
			pick: string | null;
			offered: string[];
			saved: Request | null;
			shown: Request;
		}[] = [
			{ name: 'both kept', theirs: withHeader, pick: 'Keep both', offered: ['Keep both', "Keep this tab's", "Reload the file's", 'Cancel'], saved: { ...withHeader, url: MINE }, shown: { ...withHeader, url: MINE } },
			{ name: "the tab's kept", theirs: withHeader, pick: "Keep this tab's", offered: ['Keep both', "Keep this tab's", "Reload the file's", 'Cancel'], saved: { ...opened, url: MINE }, shown: { ...opened, url: MINE } },
			{ name: "the file's reloaded", theirs: withHeader, pick: "Reload the file's", offered: ['Keep both', "Keep this tab's", "Reload the file's", 'Cancel'], saved: null, shown: withHeader },
			{ name: 'the same field', theirs: otherUrl, pick: "Keep this tab's", offered: ["Keep this tab's", "Reload the file's", 'Cancel'], saved: { ...opened, url: MINE }, shown: { ...opened, url: MINE } },
			{ name: 'dismissed', theirs: withHeader, pick: null, offered: ['Keep both', "Keep this tab's", "Reload the file's", 'Cancel'], saved: null, shown: { ...opened, url: MINE } }
		];
		for (const c of cases) {
			const saves: [Request, string | undefined][] = [];
			let offered: string[] = [];
			const { tabs } = store({
				workspace: () => '/w',
				choose: async (_message, choices) => {
					offered = choices;
					return c.pick === null ? null : choices.indexOf(c.pick);
				},
				saveConflict: (error) => (error instanceof Changed ? { kind: 'changed', theirs: error.theirs } : null),
				saveRequest: async (r, source, _target, base) => {
					if (base === JSON.stringify(opened)) throw new Changed(c.theirs);
					saves.push([r, base]);
					return source!;
				}
			});
			const tab = tabs.openCollectionRequest('/w/c.yaml', 0, structuredClone(opened));
			if (tab.doc.kind === 'request') tab.doc.req.url = MINE;
			await tabs.saveActiveRequest();
			expect(offered, c.name).toEqual(c.offered);
			// Saved against the copy the user was shown, so a third change is never overwritten.
			expect(saves, c.name).toEqual(c.saved ? [[c.saved, JSON.stringify(c.theirs)]] : []);
			const doc = tabs.active!.doc;
			if (doc.kind !== 'request') throw new Error('not a request tab');
			expect(comparableOf(doc.req), c.name).toBe(comparableOf(c.shown));
			expect(doc.changedOnDisk, c.name).toBeUndefined();
		}
	});

	it('marks an edited tab at once when its file holds another copy, and clears the mark once it holds the same again', () => {
		const { tabs } = store();
		const tab = tabs.openCollectionRequest('/w/c.yaml', 0, req('Get', 'http://a'));
		if (tab.doc.kind !== 'request') throw new Error('not a request tab');
		tab.doc.req.method = 'POST';
		tabs.follow('/w/c.yaml', [{ ...req('Get', 'http://a'), headers: { 'X-Team': '1' } }]);
		expect([tab.doc.changedOnDisk, tab.doc.req.method]).toEqual([true, 'POST']);
		tabs.follow('/w/c.yaml', [req('Get', 'http://a')]);
		expect(tab.doc.changedOnDisk).toBeUndefined();
	});

	it('follows each tab to its request as the file is read again, keeping its edits', () => {
		const { tabs } = store();
		const moves: [string, string][] = [];
		tabs.link({ rekey: (from, to) => void moves.push([from, to]) });
		const edited = tabs.openCollectionRequest('/w/c.yaml', 0, req('Get book', 'http://b'));
		edited.doc.kind === 'request' && (edited.doc.req.url = 'http://mine');
		tabs.openCollectionRequest('/w/c.yaml', 1, req('List', 'http://l'));
		tabs.openCollectionRequest('/w/c.yaml', 2, req('Gone', 'http://g'));
		// A pull put a request first, changed "List" and removed "Gone".
		tabs.follow('/w/c.yaml', [req('New', 'http://n'), req('Get book', 'http://theirs'), req('Gone?', 'http://x'), req('List', 'http://l2')]);
		const shown = tabs.tabs.map((t) => (t.doc.kind === 'request' ? [t.id, t.doc.source, t.doc.req.url] : []));
		expect(shown[0]).toEqual(['r:c:/w/c.yaml#1', { collectionPath: '/w/c.yaml', index: 1, name: 'Get book' }, 'http://mine']);
		expect(shown[1]).toEqual(['r:c:/w/c.yaml#3', { collectionPath: '/w/c.yaml', index: 3, name: 'List' }, 'http://l2']);
		expect(shown[2]![1]).toEqual({ collectionPath: '/w/c.yaml', index: -1, name: 'Gone' });
		expect(shown[2]![0]).not.toMatch(/^r:c:/);
		const movedTo = (from: string) => moves.find(([f]) => f === from)?.[1];
		expect(['r:c:/w/c.yaml#0', 'r:c:/w/c.yaml#1'].map((id) => movedTo(movedTo(id)!))).toEqual(['r:c:/w/c.yaml#1', 'r:c:/w/c.yaml#3']);
		// The tree's row for the edited request shows its tab as it is.
		tabs.openCollectionRequest('/w/c.yaml', 1, req('Get book', 'http://theirs'));
		expect(tabs.active!.doc.kind === 'request' && tabs.active!.doc.req.url).toBe('http://mine');
	});

	it('reports a failed save and leaves the tab unchanged', async () => {
		const { tabs } = store({
			workspace: () => '/w',
			saveRequest: async () => {
				throw 'disk full';
			}
		});
		const tab = tabs.newRequest();
		await tabs.saveActiveRequest();
		expect(tabs.active?.id).toBe(tab.id);
		expect(toasts).toEqual(['error: Save failed: disk full']);
	});
});

describe('per-tab UI state', () => {
	it('drops responses after ten closed tabs and UI sections after thirty', () => {
		const ui = new TabUiStore();
		const runs = new Set<string>();
		ui.runs = { keys: () => [...runs], drop: (k) => runs.delete(k), rekey: () => {}, clear: () => runs.clear() };
		const closeOne = (i: number) => {
			ui.section(`t${i}`, 'editor', () => ({ tab: 'body' }));
			runs.add(`t${i}`);
			ui.prune([]);
		};
		for (let i = 0; i < 11; i++) closeOne(i);
		expect(runs.has('t0')).toBe(false);
		expect(runs.has('t1')).toBe(true);
		expect(ui.peek('t0', 'editor')).toEqual({ tab: 'body' });
		for (let i = 11; i < 31; i++) closeOne(i);
		expect(ui.peek('t0', 'editor')).toBeUndefined();
		expect(ui.peek('t1', 'editor')).toEqual({ tab: 'body' });
	});

	it('answers the stored editor tab only when allowed and not rejected', () => {
		const ui = new TabUiStore();
		ui.setEditorTab('k', 'body');
		expect(ui.editorTab('k', ['params', 'body'], 'params')).toBe('body');
		expect(ui.editorTab('k', ['params'], 'params')).toBe('params');
		expect(ui.editorTab('k', ['params', 'body'], 'params', (t) => t === 'body')).toBe('params');
	});
});

describe('path variables', () => {
	it.each([
		['https://api.test/users/{id}/posts/{postId}', ['id', 'postId']],
		['https://api.test/users/:id?x=:notPath', ['id']],
		['{{base}}/users/{id}/{{version}}', ['id']],
		['https://host:8080/a/{id}/{id}', ['id']]
	])('%s has %j', (url, names) => {
		expect(pathVariables(url)).toEqual(names);
	});
});

describe('what a tab offers', () => {
	it.each([
		[{ kind: 'request', reqId: 'r', req: { name: 'r', method: 'GET', url: '' } }, ['editor', 'form']],
		[{ kind: 'endpoint', providerId: 'p', endpointId: 'e' }, ['overview', 'docs', 'editor', 'form']],
		[{ kind: 'provider', providerId: 'p' }, ['overview', 'editor']],
		[{ kind: 'folder-settings', collectionPath: 'a.yaml' }, []]
	] as [TabDoc, string[]][])('a %j tab offers the modes %j', (doc, modes) => {
		expect(modesFor(doc)).toEqual(modes);
	});

	it.each([
		['http', ['params', 'headers', 'body', 'auth', 'scripts', 'tests', 'settings']],
		['grpc', ['headers', 'auth', 'scripts', 'tests', 'settings']],
		['websocket', ['headers', 'auth', 'scripts', 'tests', 'settings']],
		['graphql', ['params', 'headers', 'auth', 'scripts', 'tests', 'settings']],
		['mcp', ['params', 'headers', 'auth', 'scripts', 'tests', 'settings']],
		['langgraph', ['params', 'headers', 'body', 'auth', 'scripts', 'tests', 'settings']]
	])('a %s form has the sections %j', (protocol, sections) => {
		expect(formSections(protocol)).toEqual(sections);
	});

	it('keeps a request tab out of a mode it cannot show', () => {
		const { tabs } = store();
		tabs.newRequest();
		tabs.setMode('docs');
		expect(tabs.mode).toBe('form');
		tabs.setMode('editor');
		expect(tabs.mode).toBe('editor');
	});
});

describe('the Response region', () => {
	const request = (protocol: Request['protocol']): TabDoc => ({ kind: 'request', reqId: 'r', req: { name: 'r', protocol, method: 'GET', url: '' } });
	it.each<[string, TabDoc | null, boolean]>([
		['an HTTP request', request('http'), true],
		['a gRPC request', request('grpc'), true],
		['an endpoint', { kind: 'endpoint', providerId: 'p', endpointId: 'e' } as TabDoc, true],
		['a WebSocket session', request('websocket'), false],
		['a provider overview', { kind: 'provider', providerId: 'p' } as TabDoc, false],
		['the chains view', { kind: 'view', view: 'chains' } as TabDoc, false],
		['no tab', null, false]
	])('is offered for %s: %s', (_name, doc, shown) => {
		expect(showsResponsePanel(doc)).toBe(shown);
	});
});
