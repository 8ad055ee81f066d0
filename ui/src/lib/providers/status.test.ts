import { expect, it } from 'vitest';
import { fetchedAge, tabProviderId } from './status';

it.each([
	[0, '0s ago'],
	[59_999, '59s ago'],
	[60_000, '1m ago'],
	[3_599_999, '59m ago'],
	[3_600_000, '1h ago'],
	[-5_000, '0s ago']
])('fetched %d ms ago reads %s', (elapsed, text) => {
	expect(fetchedAge(1_000_000_000, 1_000_000_000 + elapsed)).toBe(text);
});

it.each([
	[{ kind: 'endpoint', providerId: 'p', endpointId: 'e' }, 'p'],
	[{ kind: 'spec-history', providerId: 'q' }, 'q'],
	[{ kind: 'view', view: 'history' }, null],
	[null, null]
])('the provider of %o', (doc, id) => {
	expect(tabProviderId(doc)).toBe(id);
});
