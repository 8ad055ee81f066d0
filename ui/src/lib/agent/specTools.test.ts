import { describe, expect, it } from 'vitest';
import type { Chain } from '$lib/chains/model';
import type { ResolvedEndpoint } from '$lib/providers/endpoints';
import { breakingJoin, readSince } from './specTools';

describe('since', () => {
	it.each<[unknown, number]>([
		[undefined, 0],
		['', 0],
		['1717000000000', 1717000000000],
		[1717000000000.7, 1717000000000],
		['2024-05-29T16:26:40Z', 1717000000000]
	])('%j reads as %d', (value, expected) => expect(readSince(value)).toBe(expected));

	it.each([-1, 'yesterday', true, Number.NaN])('%j is refused', (value) => {
		expect(() => readSince(value)).toThrow('invalid "since" — use milliseconds since the epoch or an ISO-8601 timestamp');
	});
});

describe('the breaking-change join', () => {
	const get: ResolvedEndpoint = { request: { name: 'g', method: 'GET', url: 'http://a/pets' }, path: '/pets' };
	const post: ResolvedEndpoint = { request: { name: 'p', method: 'POST', url: 'http://a/pets' }, path: '/pets' };
	const change = (operation: string, rule: string, breaking: boolean) => ({ operation, rule, breaking, target: 'response', detail: `${rule} prose` });

	it('joins the project, orders rows by impact and changes breaking first, and keeps removed operations only when breaking', () => {
		const chain: Chain = { formatVersion: 3, name: 'Flow', nodes: [{ id: 'n1', type: 'request', request: { inline: { name: 'x', method: 'POST', url: 'http://a/pets' } } }], edges: [] };
		const rows = breakingJoin(
			[
				{
					id: 'pets',
					name: 'Pets',
					endpoints: [get, post],
					overlaid: new Set(['GET http://a/pets']),
					changes: [change('GET /pets', 'outputBecameNullable', false), change('GET /pets', 'fieldRemoved', true), change('POST /pets', 'typeNarrowed', false), change('DELETE /pets', 'opRemoved', true), change('PUT /pets', 'docOnly', false)]
				}
			],
			[{ collectionName: 'Shop', req: { name: 'List', method: 'GET', url: 'http://a/pets' } }],
			[chain]
		);
		expect(rows.map((r) => [r.operation, r.endpointId, r.impact.total, r.changes.map((c) => c.rule)])).toEqual([
			['GET /pets', 'pets:GET http://a/pets', 2, ['fieldRemoved', 'outputBecameNullable']],
			['POST /pets', 'pets:POST http://a/pets', 1, ['typeNarrowed']],
			['DELETE /pets', null, 0, ['opRemoved']]
		]);
		expect(rows[0]!.impact).toEqual({ savedRequests: [{ name: 'List', collection: 'Shop' }], chains: [], overlay: true, total: 2 });
		expect(rows[1]!.impact.chains).toEqual([{ chain: 'Flow', node: 'n1' }]);
	});

	it('says which operations a cut projection limited', () => {
		const line = 'GET /pets: a snapshot of it was cut at depth 2, so fields added or removed deeper than that are not reported.';
		const rows = breakingJoin(
			[{ id: 'pets', name: 'Pets', endpoints: [get, post], overlaid: new Set(), changes: [change('GET /pets', 'outputRemoved', true), change('POST /pets', 'outputRemoved', true)], cut: [line] }],
			[],
			[]
		);
		expect(rows.map((r) => [r.operation, r.cut])).toEqual([
			['GET /pets', line],
			['POST /pets', undefined]
		]);
	});
});
