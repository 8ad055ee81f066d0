import { describe, expect, it } from 'vitest';
import type { LoggedChange } from '$lib/history/specs';
import type { ResolvedEndpoint } from './endpoints';
import { wrappedSummary } from './wrapped';

const endpoint = (method: string, path: string, tag?: string): ResolvedEndpoint => ({
	request: { name: `${method.toLowerCase()}${path.replace(/\W/g, '')}`, method, url: `{{baseUrl}}${path.replace(/\{(\w+)\}/g, '{{$1}}')}` },
	path,
	tag
});
const change = (kind: string): LoggedChange => ({ id: 1, providerId: 'p', detectedAt: 1, endpointId: 'x', kind });

describe('Spec Wrapped', () => {
	const provider = {
		id: 'p',
		name: 'Pets',
		endpoints: [endpoint('GET', '/pets', 'pets'), endpoint('POST', '/pets', 'pets'), endpoint('GET', '/pets/{id}', 'pets'), endpoint('GET', '/health')]
	};
	const summary = wrappedSummary({
		provider,
		versions: [
			{ version: 3, capturedAt: 300, endpoints: [] },
			{ version: 1, capturedAt: 100, endpoints: [] }
		],
		changes: [change('added'), change('breaking'), change('added')],
		sent: [
			{ method: 'GET', url: 'http://127.0.0.1:1/pets/1', count: 2 },
			{ method: 'GET', url: 'http://127.0.0.1:1/pets/2', count: 3 },
			{ method: 'POST', url: 'http://127.0.0.1:1/pets', count: 4 },
			{ method: 'GET', url: 'http://127.0.0.1:1/elsewhere', count: 9 }
		]
	});

	it('counts endpoints by method and tag, most first', () => {
		expect([summary.endpoints, summary.byMethod, summary.byTag]).toEqual([
			4,
			[['GET', 3], ['POST', 1]],
			[['pets', 3], ['Other', 1]]
		]);
	});

	it('summarises the versions and the change log', () => {
		expect(summary.versions).toEqual({ count: 2, latest: 3, firstAt: 100, latestAt: 300 });
		expect(summary.changes).toEqual({ count: 3, byKind: [['added', 2], ['breaking', 1]] });
	});

	it("adds up the sends per endpoint and leaves out other APIs' requests", () => {
		expect(summary.mostSent.map((m) => [m.method, m.path, m.count])).toEqual([
			['GET', '/pets/{id}', 5],
			['POST', '/pets', 4]
		]);
	});

	it('a provider without history or sends gives empty parts', () => {
		expect(wrappedSummary({ provider: { ...provider, endpoints: [] }, versions: [], changes: [], sent: [] })).toEqual({
			endpoints: 0,
			byMethod: [],
			byTag: [],
			versions: { count: 0, latest: null, firstAt: null, latestAt: null },
			changes: { count: 0, byKind: [] },
			mostSent: []
		});
	});
});
