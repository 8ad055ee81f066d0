import { describe, expect, it } from 'vitest';
import { barSections, matchesFilter, NavigatorState } from './navigator.svelte';
import { isCurlCommand } from '$lib/tabs/curl';

describe('navigator', () => {
	it('lists the shown section even when hidden, and tunnels only with cloud features', () => {
		const keys = (showCloud: boolean, hidden: string[], shown: 'providers' | 'chains') =>
			barSections(showCloud, hidden, shown).map((s) => s.key);
		expect(keys(false, ['chains', 'auth'], 'chains')).toEqual(['providers', 'chains', 'gateways', 'scripts', 'langgraph', 'independent']);
		expect(keys(true, [], 'providers')).toContain('tunnels');
	});

	it('leaves the tunnels section when cloud features go off, and opens the left region on show', () => {
		let opened = 0;
		const nav = new NavigatorState(() => (opened += 1));
		nav.show('tunnels');
		nav.follow(false);
		expect([nav.shown, opened]).toEqual(['providers', 1]);
	});

	it.each([
		['  USERS ', ['List users'], true],
		['', [], true],
		['x', ['GET', '/users'], false]
	])('filter %j over %j matches: %s', (query, names, expected) => {
		expect(matchesFilter(query, ...names)).toBe(expected);
	});
});

it.each([
	['curl https://x', true],
	['  $ curl -X POST a', true],
	['CURL.EXE http://a', true],
	['curly braces', false],
	['echo curl a', false]
])('%j is a curl command: %s', (text, expected) => {
	expect(isCurlCommand(text)).toBe(expected);
});
