import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { SECTIONS, defaults, loadRecord } from './schema';
import { STORAGE_KEY, SettingsStore, rootFontSize, sendOptionsFrom, watchSendDefaults } from './settings.svelte';

class MemoryStorage {
	readonly data = new Map<string, string>();
	refuse = false;
	getItem(key: string) {
		return this.data.get(key) ?? null;
	}
	setItem(key: string, value: string) {
		if (this.refuse) throw new Error('QuotaExceededError');
		this.data.set(key, value);
	}
}

const scope = globalThis as { localStorage?: unknown; document?: unknown };
let storage: MemoryStorage;
let root: { style: { fontSize?: string } };

beforeEach(() => {
	storage = new MemoryStorage();
	root = { style: {} };
	scope.localStorage = storage;
	scope.document = { documentElement: root };
});
afterEach(() => {
	delete scope.localStorage;
	delete scope.document;
});

function loaded(stored: unknown): SettingsStore {
	storage.data.set(STORAGE_KEY, typeof stored === 'string' ? stored : JSON.stringify(stored));
	const store = new SettingsStore();
	store.init();
	return store;
}

const stored = () => JSON.parse(storage.data.get(STORAGE_KEY) ?? 'null') as Record<string, unknown>;

describe('loading the stored record', () => {
	it('gives every default, 100 % zoom and a 13 px root font for an empty storage', () => {
		const store = new SettingsStore();
		store.init();
		expect(store.current).toEqual(defaults());
		expect(Object.keys(store.current)).toHaveLength(64);
		expect(root.style.fontSize).toBe('13px');
		expect(storage.data.has(STORAGE_KEY)).toBe(false);
	});

	it.each([
		['not json {', 'zoom', 100],
		['[1,2]', 'zoom', 100],
		['null', 'cookieJar', true]
	])('survives the unreadable record %s', (text, key, value) => {
		expect(loaded(text).current[key as 'zoom']).toBe(value);
	});

	it.each<[string, unknown, unknown]>([
		['zoom', 47.6, 50],
		['zoom', 255, 250],
		['zoom', '120', 100],
		['zoom', null, 100],
		['zoom', 1e400, 100],
		['zoom', 120.5, 121],
		['specPollMs', 100, 2000],
		['maxHistoryEntries', 0, 500],
		['maxHistoryEntries', 20000, 10000],
		['editorFontSize', 0, 13],
		['editorFontSize', 40, 32],
		['editorFontSize', 5, 5],
		['notifyLongRequestSecs', 0, 1],
		['agentApprovalTimeoutSecs', 3, 15],
		['agentApprovalTimeoutSecs', 900, 600],
		['requestTimeoutMs', -5, 0],
		['maxResponseBytes', 1e20, Number.MAX_SAFE_INTEGER],
		['agentPort', 70000, 65535],
		['historyRetentionDays', 14, 0],
		['historyRetentionDays', 30, 30],
		['historyRetentionDays', '30', 0],
		['defaultGroupBy', 'path', 'path'],
		['defaultGroupBy', 'PATH', 'tag'],
		['aiModel', 'claude-haiku-4-5', 'claude-haiku-4-5'],
		['aiModel', 'gpt', 'claude-opus-4-8'],
		['insecureTls', 'true', false],
		['proxyUrl', 5, ''],
		['corsDefaultOrigin', '   ', 'http://localhost:3000'],
		['corsDefaultOrigin', ' http://a:1 ', ' http://a:1 '],
		['defaultHeaders', { 'X-A': '1', 'X-B': 2 }, { 'X-A': '1' }],
		['defaultHeaders', ['x'], {}],
		['hiddenNavSections', ['chains', 'nope', 'chains'], ['chains']],
		[
			'hiddenNavSections',
			['providers', 'auth', 'chains', 'gateways', 'scripts', 'langgraph', 'independent', 'tunnels'],
			[]
		],
		['hiddenNavSections', 'chains', []],
		['agentProtectedEnvs', [' Prod ', 'prod', 3, ''], ['prod']],
		['agentProtectedEnvs', 'prod', ['prod', 'production', 'live']],
		['agentProtectedEnvs', [], []],
		['agentApprovalMode', 'auto', 'auto'],
		['agentApprovalMode', 'never', 'balanced']
	])('loads a stored %s of %j as %j', (key, value, expected) => {
		expect(loaded({ [key]: value }).current[key as 'zoom']).toEqual(expected);
	});

	it('keeps at most fifty protected environments', () => {
		const words = Array.from({ length: 60 }, (_, i) => `env${i}`);
		expect(loaded({ agentProtectedEnvs: words }).agentProtectedEnvs).toEqual(words.slice(0, 50));
	});

	it.each([
		[false, 'ask'],
		[true, 'balanced']
	])('reads the legacy approval switch %s as %s and drops it at the next write', (legacy, mode) => {
		const store = loaded({ agentAutoAllowSafeMethods: legacy, unknownKey: 1 });
		expect(store.agentApprovalMode).toBe(mode);
		store.setVim(true);
		expect(stored()).not.toHaveProperty('agentAutoAllowSafeMethods');
		expect(stored()).not.toHaveProperty('unknownKey');
		expect(stored().agentApprovalMode).toBe(mode);
	});

	it('applies the stored zoom to the root font', () => {
		loaded({ zoom: 150 });
		expect(root.style.fontSize).toBe(rootFontSize(150));
		expect(rootFontSize(150)).toBe('19.5px');
	});
});

describe('changing settings', () => {
	it('writes the whole record after every setter', () => {
		const store = loaded({});
		store.setDefaultProtocol('grpc');
		expect(stored()).toEqual({ ...defaults(), defaultProtocol: 'grpc' });
	});

	it('clamps and rounds zoom changes and applies them', () => {
		const store = loaded({ zoom: 245 });
		store.zoomIn();
		expect([store.zoom, root.style.fontSize]).toEqual([250, '32.5px']);
		store.setZoom(33.3);
		expect(store.zoom).toBe(50);
		store.zoomReset();
		expect(stored().zoom).toBe(100);
	});

	it('clamps the spec poll interval', () => {
		const store = loaded({});
		store.setSpecPollMs(10);
		expect(store.specPollMs).toBe(2000);
	});

	it('never hides the last visible navigator section', () => {
		const store = loaded({ hiddenNavSections: ['providers', 'auth', 'chains', 'gateways', 'scripts', 'langgraph', 'independent'] });
		const before = storage.data.get(STORAGE_KEY);
		store.setNavSectionVisible('tunnels', false);
		expect(store.hiddenNavSections).toHaveLength(7);
		expect(storage.data.get(STORAGE_KEY)).toBe(before);
		store.setNavSectionVisible('auth', true);
		expect(store.hiddenNavSections).not.toContain('auth');
		store.setNavSectionVisible('auth', false);
		expect(store.hiddenNavSections.at(-1)).toBe('auth');
	});

	it('holds an unchecked update until the next start repairs it', () => {
		const store = loaded({});
		store.update({ maxHistoryEntries: 50000 });
		expect(store.maxHistoryEntries).toBe(50000);
		const next = new SettingsStore();
		next.init();
		expect(next.maxHistoryEntries).toBe(10000);
	});

	it('keeps working when local storage refuses writes', () => {
		const store = loaded({});
		storage.refuse = true;
		store.setVim(true);
		expect(store.vim).toBe(true);
	});

	it('keeps what another window changed since this one read the settings', () => {
		const one = loaded({});
		const two = new SettingsStore();
		two.init();
		two.setVim(true);
		two.setZoom(120);
		one.setDefaultProtocol('grpc');
		one.update({ followRedirects: false });
		expect(stored()).toMatchObject({ vim: true, zoom: 120, defaultProtocol: 'grpc', followRedirects: false });
	});

	it('hands out a copy of the protected environments', () => {
		const store = loaded({});
		store.current.agentProtectedEnvs.push('x');
		expect(store.agentProtectedEnvs).toEqual(['prod', 'production', 'live']);
	});
});

describe('the sectioned JSON form', () => {
	it('renders the defaults as twelve sections, theme first', () => {
		const store = loaded({});
		store.linkThemes({ current: () => 'solarized', select: () => true });
		const doc = JSON.parse(store.toJSON()) as Record<string, Record<string, unknown>>;
		expect(Object.keys(doc)).toEqual(SECTIONS.map((s) => s.slug));
		expect(Object.keys(doc.general!)[0]).toBe('theme');
		expect(doc.general!.theme).toBe('solarized');
		expect(store.toJSON()).toContain('\n  "general": {\n    "theme"');
	});

	it('round-trips through applyJSON', () => {
		const store = loaded({ zoom: 120, proxyUrl: 'http://p', defaultHeaders: { A: 'b' } });
		const text = store.toJSON();
		const other = loaded({});
		other.applyJSON(text);
		expect(other.current).toEqual(store.current);
	});

	it('returns every key the text lacks to its default and leaves the theme alone', () => {
		const store = loaded({ vim: true, zoom: 130 });
		const chosen: string[] = [];
		store.linkThemes({ current: () => 'dark', select: (id) => (chosen.push(id), true) });
		store.applyJSON('{"history": {"maxHistoryEntries": 200}}');
		expect(store.current).toEqual({ ...defaults(), maxHistoryEntries: 200 });
		expect(chosen).toEqual([]);
		expect(root.style.fontSize).toBe('13px');
		expect(stored().maxHistoryEntries).toBe(200);
	});

	it('switches to a named theme', () => {
		const store = loaded({});
		const chosen: string[] = [];
		store.linkThemes({ current: () => 'dark', select: (id) => (chosen.push(id), true) });
		store.applyJSON('{"general": {"theme": "light"}, "theme": 3}');
		expect(chosen).toEqual([]);
		store.applyJSON('{"theme": "light"}');
		expect(chosen).toEqual(['light']);
	});

	it('accepts whole-line comments and refuses a comment after a value', () => {
		const store = loaded({});
		store.applyJSON('// my settings\n  \t// more\n{"zoom": 110}');
		expect(store.zoom).toBe(110);
		const before = store.current;
		expect(() => store.applyJSON('{"zoom": 90 // no\n}')).toThrow(SyntaxError);
		expect(store.current).toEqual(before);
	});

	it.each([
		['{"zoom": 300, "general": {"zoom": 120}}', 120],
		['{"general": {"zoom": 120}, "zoom": 300}', 250],
		['{"general": {"zoom": 120}, "other": {"zoom": 70}}', 70],
		['{"general": [1], "zoom": 60}', 60]
	])('lets the later member win in %s', (text, zoom) => {
		const store = loaded({});
		store.applyJSON(text);
		expect(store.zoom).toBe(zoom);
	});

	it('applies a flat record as the cloud backup holds it', () => {
		const store = loaded({});
		store.applyJSON(JSON.stringify({ theme: 'dark', ...defaults(), vim: true }));
		expect(store.vim).toBe(true);
	});
});

describe('send defaults', () => {
	const base = defaults();

	it.each([
		[{}, null, null],
		[{ proxyUrl: '   ', proxyUsername: 'u', proxyPasswordRef: 'P' }, null, null],
		[{ proxyUrl: ' http://p:8 ', proxyUsername: 'u' }, { url: 'http://p:8' }, null],
		[
			{ proxyUrl: 'http://p', proxyNoProxy: ' a,b ', proxyUsername: ' u ', proxyPasswordRef: ' PW ' },
			{ url: 'http://p', noProxy: 'a,b', auth: { username: 'u', passwordRef: 'PW' } },
			null
		],
		[{ tlsUseOsTrustStore: true }, null, { useOsTrustStore: true }],
		[
			{ tlsClientCertRef: ' CERT ', tlsClientKeyRef: '', tlsCaBundlePath: '/ca.pem' },
			null,
			{ clientCertRef: 'CERT', caBundlePath: '/ca.pem' }
		]
	])('maps %j to proxy %j and tls %j', (partial, proxy, tls) => {
		const options = sendOptionsFrom({ ...base, ...partial });
		expect([options.proxy, options.tls]).toEqual([proxy, tls]);
	});

	it('maps the plain keys', () => {
		expect(sendOptionsFrom({ ...base, requestTimeoutMs: 5, cookieJar: false, httpVersion: 'http2' })).toMatchObject({
			timeoutMs: 5,
			insecure: false,
			followRedirects: true,
			maxRedirects: 10,
			maxResponseBytes: 0,
			cookies: false,
			strictVariables: true,
			httpVersion: 'http2'
		});
	});

	let native: FakeNative | undefined;
	afterEach(() => native?.uninstall());

	it('sends at once and again only when what it sends changes, ignoring failures', async () => {
		const fake = (native = new FakeNative()).on('set_send_options', () => {
			throw 'engine busy';
		});
		const store = loaded({ maxRedirects: 3 });
		const stop = watchSendDefaults(store);
		store.setVim(true);
		store.update({ insecureTls: true });
		stop();
		store.update({ insecureTls: false });
		await new Promise((r) => setTimeout(r, 0));
		expect(fake.argsOf('set_send_options').map((a) => [a.maxRedirects, a.insecure])).toEqual([
			[3, false],
			[3, true]
		]);
	});
});

it('every stored key loads through its own rule', () => {
	// A record of the defaults loads unchanged: no rule repairs a value it produced itself.
	expect(loadRecord(defaults())).toEqual(defaults());
});
