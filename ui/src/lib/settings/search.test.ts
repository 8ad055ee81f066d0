import { describe, expect, it } from 'vitest';
import { buildSettingsIndex, searchSettings } from './search';
import { boundedNumber, isProtectedEnv, shownSection } from './viewState.svelte';

const index = buildSettingsIndex();
const found = (query: string) => searchSettings(index, query).map((e) => [e.row, e.label, e.section]);

describe('settings search', () => {
	it.each([
		['proxy password', [['proxyUrl', 'Proxy', 'Network']]],
		['port', [['agent.server', 'Server', 'AI']]],
		['SCALE bigger', [['zoom', 'Zoom', 'General']]],
		['shortcuts', [['general.shortcuts', 'Keyboard shortcuts', 'General']]],
		['', []],
		['zzqx', []]
	])('%j', (query, rows) => {
		expect(found(query)).toEqual(rows);
	});

	it('gives every row one entry and searches folded keys with their row', () => {
		const rows = index.map((e) => e.row);
		expect(new Set(rows).size).toBe(rows.length);
		for (const folded of ['maxRedirects', 'proxyNoProxy', 'tlsClientKeyRef', 'agentPort']) expect(rows).not.toContain(folded);
		expect(found('max redirects')).toEqual([['followRedirects', 'Follow redirects', 'Sending']]);
	});
});

describe('settings view rules', () => {
	it.each([
		['5', 8, 8],
		['99', 8, 99],
		['12.6', 8, 13],
		['', 1, 1],
		['abc', 0, 0]
	])('the field value %j with the bound %i stores %i', (value, min, stored) => {
		expect(boundedNumber(value, min)).toBe(stored);
	});

	it.each([
		['Production', ['prod', 'production'], true],
		['eu-prod-2', ['prod'], true],
		['products', ['prod'], false],
		['live-eu', ['live*'], true],
		['staging', ['prod', 'live*'], false]
	])('%s protected by %j: %s', (name, entries, result) => {
		expect(isProtectedEnv(name, entries)).toBe(result);
	});

	it('shows the first section for an unknown slug', () => {
		expect([shownSection('network'), shownSection('nope')]).toEqual(['network', 'general']);
	});
});
