import { describe, expect, it } from 'vitest';
import { DriftFindings, findingDetail, kindLabel, type DriftPort, type DriftRow } from './drift.svelte';

const row = (id: number, over: Partial<DriftRow> = {}): DriftRow => ({
	id,
	ts: id,
	provider_id: 'p1',
	provider_name: 'Pets',
	method: 'GET',
	path: '/pets',
	status: 200,
	kind: 'typeMismatch',
	field_path: 'body.id',
	expected: 'integer',
	actual: 'string',
	...over
});

/** A database stand-in that keeps which rows are dismissed and can be made to fail. */
function fakePort(rows: DriftRow[]) {
	const dismissed = new Set<number>();
	let failing: string | null = null;
	const port: DriftPort = {
		open: async () => {
			if (failing) throw failing;
			return rows.filter((r) => !dismissed.has(r.id));
		},
		dismiss: async (id) => {
			if (failing) throw failing;
			dismissed.add(id);
		},
		dismissAll: async (providerId) => {
			if (failing) throw failing;
			for (const r of rows) if (providerId === null || r.provider_id === providerId) dismissed.add(r.id);
		}
	};
	return { port, dismissed, fail: (text: string | null) => (failing = text) };
}

describe('Contract Drift findings', () => {
	it('dismisses one, then a provider, then all', async () => {
		const fake = fakePort([row(1), row(2), row(3, { provider_id: 'p2' }), row(4, { provider_id: 'p2' })]);
		const findings = new DriftFindings(fake.port);
		await findings.load();
		expect(findings.rows.map((r) => r.id)).toEqual([1, 2, 3, 4]);
		await findings.dismiss(2);
		expect(findings.rows.map((r) => r.id)).toEqual([1, 3, 4]);
		await findings.dismissAll('p2');
		expect(findings.rows.map((r) => r.id)).toEqual([1]);
		await findings.load();
		expect(findings.rows.map((r) => r.id)).toEqual([1]);
		await findings.dismissAll();
		expect(findings.rows).toEqual([]);
		expect([...fake.dismissed].sort()).toEqual([1, 2, 3, 4]);
	});

	it('keeps a row whose dismissal failed, and says why', async () => {
		const fake = fakePort([row(1)]);
		const findings = new DriftFindings(fake.port);
		await findings.load();
		fake.fail('database is locked');
		await findings.dismiss(1);
		expect(findings.rows.map((r) => r.id)).toEqual([1]);
		expect(findings.error).toBe('database is locked');
		await findings.load();
		expect(findings.loaded).toBe(true);
		expect(findings.rows.map((r) => r.id)).toEqual([1]);
	});

	it.each([
		[{}, 'body.id: expected integer, got string'],
		[{ actual: null }, 'body.id: expected integer'],
		[{ expected: null }, 'body.id: got string'],
		[{ field_path: null, expected: null, actual: null }, ''],
		[{ field_path: null, kind: 'undeclaredStatus', expected: null, actual: '418' }, 'got 418']
	])('describes %j as %j', (over, text) => {
		expect(findingDetail(row(1, over))).toBe(text);
	});

	it('names the kinds it knows and shows others as they are', () => {
		expect(kindLabel('missingRequired')).toBe('Missing required field');
		expect(kindLabel('somethingNew')).toBe('somethingNew');
	});
});
