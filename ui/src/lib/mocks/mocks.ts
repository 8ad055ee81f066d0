// The page's one mock store, on the IPC commands, the project's history and the provider store.
import { mockPublish, mockSetBodies, mockStart, mockStatus, mockStop } from '$lib/ipc';
import { historyDb } from '$lib/history/db';
import { apiProviders } from '$lib/providers/apiProviders';
import { driftingEndpoints, seedRuns } from './history';
import { MockStore, type MockStatus } from './mocks.svelte';

export const mocks = new MockStore({
	start: (id, name, document, options) => mockStart<MockStatus>(id, name, document, options),
	publish: (id, document) => mockPublish(id, document),
	setBodies: (id, bodies) => mockSetBodies(id, bodies),
	status: () => mockStatus<MockStatus[]>(),
	stop: (id) => mockStop(id),
	saveOptions: (id, options) => apiProviders.setMockOptions(id, { ...options }),
	runs: (method, url, template, bases) => seedRuns(historyDb, method, url, template, bases),
	drifting: (id) => driftingEndpoints(historyDb, id),
	now: () => Date.now(),
	setInterval: (fn, ms) => setInterval(fn, ms),
	clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>)
});
