import { describe, expect, it } from 'vitest';
import { conflictRow, syncResultToast } from './views';
import type { PullResult, PushResult } from './sync.svelte';

const push = (over: Partial<PushResult>): PushResult => ({ uploaded: [], unchanged: [], deleted: [], conflicts: [], ...over });
const pull = (over: Partial<PullResult>): PullResult => ({ downloaded: [], unchanged: [], removed: [], conflicts: [], ...over });
const skip = (name: string) => ({ kind: 'collection', name, reason: 'not a file name here' });
const c = (operation: string) => ({ operation, kind: 'collection', name: 'orders', serverVersion: 7 });

describe('push and pull toasts', () => {
	it.each<[string, PushResult | PullResult, string, string]>([
		['a push of nothing', push({ unchanged: ['a', 'b', 'c'] }), 'success', 'Pushed: nothing changed (3 up to date)'],
		['a push with deletions', push({ uploaded: ['a', 'b'], deleted: ['c'] }), 'success', 'Pushed 2 documents, deleted 1'],
		['a pull with removals', pull({ downloaded: ['a'], removed: ['b', 'c'] }), 'success', 'Pulled 1 document, removed 2'],
		['a pull removing only', pull({ removed: ['b'] }), 'success', 'Pulled: nothing changed (0 up to date), removed 1'],
		['push conflicts', push({ uploaded: ['a'], conflicts: [c('push'), c('delete')] }), 'warning', '2 documents changed on the server — resolve below'],
		['pull conflicts', pull({ conflicts: [c('pull')] }), 'warning', '1 document also changed locally — resolve below'],
		['a push that kept names back', push({ uploaded: ['a'], skipped: [skip('my doc'), skip('é')] }), 'warning', 'Pushed 1 document; 2 skipped — see the Cloud view'],
		['a pull with conflicts and a skip', pull({ conflicts: [c('pull')], skipped: [skip('x.y')] }), 'warning', '1 document also changed locally — resolve below; 1 skipped — see the Cloud view']
	])('%s', (_, result, kind, text) => {
		expect(syncResultToast(result)).toEqual({ kind, text });
	});
});

describe('conflict rows', () => {
	it.each([
		['delete', 'collection · server v7 · you deleted this locally', 'Restore remote', 'Delete anyway', 'deleteRemote'],
		['remote-delete', 'collection · deleted on the server · you edited it locally', 'Delete locally', 'Keep local', 'keepLocal'],
		['push', 'collection · server v7', 'Take remote', 'Keep local', 'keepLocal'],
		['pull', 'collection · server v7', 'Take remote', 'Keep local', 'keepLocal']
	])('%s', (operation, detail, remote, local, localAction) => {
		expect(conflictRow(c(operation))).toEqual({ detail, remote, local, localAction });
	});
});
