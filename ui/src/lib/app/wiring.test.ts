import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { linkStores } from './wiring';
import { projects } from '$lib/projects/projects.svelte';
import { tabs } from '$lib/tabs/tabs.svelte';

let native: FakeNative;
beforeEach(() => {
	// Just enough of a document for the theme store to apply a theme to.
	const element = { setAttribute() {}, removeAttribute() {}, classList: { toggle() {} }, textContent: '' };
	vi.stubGlobal('document', { documentElement: element, head: { appendChild() {} }, getElementById: () => element });
	vi.stubGlobal('localStorage', { getItem: () => null, setItem() {} });
	native = new FakeNative().withStores();
	native.on('cookies_clear', () => {});
	native.on('list_collections', () => []);
	// Trusted, as their user would have them: the first-open survey stays out of these call logs.
	native.on('project_trust_get', () => true);
});
afterEach(() => {
	native.uninstall();
	vi.unstubAllGlobals();
});

it('switching projects forgets closed tabs, so none reopens into the other project', async () => {
	linkStores();
	const a = await projects.create('A', '/projects/a');
	const b = await projects.create('B', '/projects/b');
	await projects.open(a);
	tabs.openCollectionRequest('/projects/a/users.yaml', 0, { name: 'List', method: 'GET', url: '/u' });
	tabs.closeActive();
	await projects.open(b);
	tabs.reopenClosed();
	expect(tabs.tabs).toEqual([]);
	expect(native.argsOf('list_collections')).toEqual([{ dir: '/projects/a', unreadable: true }, { dir: '/projects/b', unreadable: true }]);
});

it('a project loads its route matchers after the chains, and closing or switching the project drops them', async () => {
	linkStores();
	const { routeMatchers } = await import('$lib/routes/matchers.svelte');
	native.on('chains_list', () => []);
	native.on('route_matchers_list', ({ workspaceDir }) => (workspaceDir === '/projects/a' ? [{ name: 'edge', kind: 'nginx', config: '' }] : []));
	const a = await projects.create('A', '/projects/a');
	const b = await projects.create('B');
	await projects.open(a);
	const order = native.calls.map((c) => c.cmd).filter((c) => ['auth_list', 'chains_list', 'route_matchers_list', 'providers_list'].includes(c));
	expect(order).toEqual(['providers_list', 'auth_list', 'chains_list', 'route_matchers_list']);
	routeMatchers.select('edge');
	expect([routeMatchers.matchers.map((m) => m.name), routeMatchers.selectedName]).toEqual([['edge'], 'edge']);
	await projects.open(b);
	expect([routeMatchers.matchers, routeMatchers.selectedName, routeMatchers.folder]).toEqual([[], null, null]);
	await projects.open(a);
	await projects.close();
	expect([routeMatchers.matchers, routeMatchers.folder]).toEqual([[], null]);
});

it('"Open folder" opens the folder as a project of its own, with its route matchers, and leaves the open one as it was', async () => {
	linkStores();
	const { openFolder } = await import('./openFolder');
	const { routeMatchers } = await import('$lib/routes/matchers.svelte');
	native.on('project_survey', () => ({ exists: true, empty: false }));
	native.on('route_matchers_list', ({ workspaceDir }) => [{ name: `in ${String(workspaceDir)}`, kind: 'kong', config: '' }]);
	const first = await projects.create('C');
	await projects.open(first);
	expect(routeMatchers.matchers).toEqual([]);
	await openFolder(async () => '/projects/c');
	expect(routeMatchers.matchers.map((m) => m.name)).toEqual(['in /projects/c']);
	expect(projects.active).toMatchObject({ name: 'c', folder: '/projects/c' });
	expect(projects.projects.find((p) => p.id === first)?.folder).toBeUndefined();
});

it('"Open folder" on a folder that is not there opens nothing and says so', async () => {
	linkStores();
	const { openFolder } = await import('./openFolder');
	const { setToastSink } = await import('$lib/app/toast');
	const said: string[] = [];
	const previous = setToastSink((kind, message) => void said.push(`${kind} ${message}`));
	try {
		native.on('project_survey', () => ({ exists: false, empty: false }));
		const a = await projects.create('A', '/projects/a');
		await projects.open(a);
		await openFolder(async () => '/projects/gone');
		expect([projects.activeId, projects.projects.some((p) => p.folder === '/projects/gone')]).toEqual([a, false]);
		expect(said).toEqual(["error Couldn't open /projects/gone: there is no folder there."]);
	} finally {
		setToastSink(previous);
	}
});

it('a route matcher rename and delete reach the API providers bound to it', async () => {
	linkStores();
	const { routeMatchers } = await import('$lib/routes/matchers.svelte');
	const { apiProviders } = await import('$lib/providers/apiProviders');
	const calls: string[] = [];
	const reconcile = apiProviders.reconcileRouteMatcher;
	apiProviders.reconcileRouteMatcher = async (from, to) => void calls.push(`${from} -> ${to}`);
	try {
		native.on('route_matchers_list', () => []);
		native.on('route_matcher_write', () => null);
		native.on('route_matcher_delete', () => null);
		await projects.open(await projects.create('D', '/projects/d'));
		await routeMatchers.save({ name: 'edge', kind: 'nginx', config: '' });
		await routeMatchers.save({ name: 'gate', kind: 'nginx', config: '' }, 'edge');
		await routeMatchers.remove('gate');
		expect(calls).toEqual(['edge -> gate', 'gate -> null']);
	} finally {
		apiProviders.reconcileRouteMatcher = reconcile;
	}
});

it("switching or closing the project forgets agents' full responses", async () => {
	linkStores();
	const { runCache, lastAgentResponse } = await import('$lib/agent/shaping');
	const a = await projects.create('A', '/projects/a');
	const b = await projects.create('B', '/projects/b');
	await projects.open(a);
	runCache.put(1, { body: 'secret of A' });
	lastAgentResponse.set({ body: 'secret of A' });
	await projects.open(b);
	expect([runCache.get(1), lastAgentResponse.get()]).toEqual([null, null]);
	runCache.put(2, { body: 'of B' });
	lastAgentResponse.set({ body: 'of B' });
	await projects.close();
	expect([runCache.size, lastAgentResponse.get()]).toEqual([0, null]);
});

// Each load as the fake native side sees it; store reads by the key they read.
function loadSteps(calls: FakeNative['calls']): string[] {
	const keyed: Record<string, string> = { environments: 'environments', secretNames: 'secret names' };
	const named: Record<string, string> = {
		overlays_list: 'overlays',
		providers_list: 'API providers',
		auth_list: 'auth providers',
		chains_list: 'chains',
		route_matchers_list: 'route matchers',
		scripts_list: 'scripts',
		themes_list: 'themes'
	};
	const out: string[] = [];
	for (const { cmd, args } of calls) {
		const step = cmd === 'plugin:store|get' ? keyed[String(args.key).split(':')[0]!] : named[cmd];
		if (step && out.at(-1) !== step) out.push(step);
	}
	return out;
}

it('a project loads its stores in order, and "Open folder" loads those of the folder as another project', async () => {
	linkStores();
	for (const cmd of ['overlays_list', 'providers_list', 'auth_list', 'chains_list', 'route_matchers_list', 'scripts_list', 'themes_list']) native.on(cmd, () => []);
	const a = await projects.create('A', '/projects/a');
	native.calls.length = 0;
	await projects.open(a);
	const everyStore = ['overlays', 'API providers', 'environments', 'auth providers', 'chains', 'route matchers', 'scripts', 'themes', 'secret names'];
	expect(loadSteps(native.calls)).toEqual(everyStore);
	const { openFolder } = await import('./openFolder');
	native.on('project_survey', () => ({ exists: true, empty: false }));
	native.calls.length = 0;
	await openFolder(async () => '/projects/other');
	expect(loadSteps(native.calls)).toEqual(everyStore);
	expect(native.argsOf('providers_list')).toEqual([{ workspaceDir: '/projects/other' }]);
});

it('History names the provider whose endpoint a run went to', async () => {
	linkStores();
	const { historyLink } = await import('$lib/history/replay');
	const { apiProviders } = await import('$lib/providers/apiProviders');
	const endpoint = (method: string, path: string) => ({ request: { name: path, method, url: `{{baseUrl}}${path}` }, path });
	apiProviders.providers = [
		{ id: 'p1', name: 'Shop', endpoints: [endpoint('GET', '/users/{id}')] },
		{ id: 'p2', name: 'Admin', endpoints: [endpoint('DELETE', '/users/{id}')] }
	] as unknown as typeof apiProviders.providers;
	try {
		expect(
			[
				['GET', 'http://127.0.0.1:9/users/7'],
				['DELETE', 'http://127.0.0.1:9/users/7?x=1'],
				['GET', 'http://127.0.0.1:9/orders/7']
			].map(([m, u]) => historyLink.providerFor(m!, u!))
		).toEqual(['Shop', 'Admin', null]);
	} finally {
		apiProviders.clear();
	}
});

it('switching or closing the project closes Spec Wrapped', async () => {
	linkStores();
	const { specWrapped } = await import('$lib/providers/wrappedOverlay.svelte');
	const a = await projects.create('A', '/projects/a');
	const b = await projects.create('B', '/projects/b');
	await projects.open(a);
	specWrapped.show('zoo');
	await projects.open(b);
	expect(specWrapped.providerId).toBeNull();
	specWrapped.show('zoo');
	await projects.close();
	expect(specWrapped.providerId).toBeNull();
});
