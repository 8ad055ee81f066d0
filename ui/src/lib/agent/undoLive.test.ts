import { beforeAll, describe, expect, it } from 'vitest';
import { credentialNamesForTests, credentialSpansForTests } from '$lib/ipc/fake';
import { toolStores } from './stores';
import { EndpointOverlays, type OverlayFiles } from '$lib/send/overlays';
import type { Request } from '$lib/tabs/request';
import { editDetail } from './endpointTools';
import { undoCheck } from './undo';
import { liveUndoWorld, runUndo } from './undoLive';

const KEY = 'GET /users/{id}';
const files: OverlayFiles = { list: async () => [], write: async () => {}, remove: async () => {} };

async function store() {
	const s = new EndpointOverlays(files);
	await s.loadForProject('p', '/w');
	const request: Request = { name: 'Get user', method: 'GET', url: '{{base}}/users/{{id}}', headers: { Accept: 'application/json' } };
	s.buildEndpoints('prov', [{ key: KEY, request, fingerprint: 'fp1' }]);
	return { s, request };
}

// What the tool records, made the way edit_endpoint and reset_endpoint make it.
async function edit(s: EndpointOverlays, groups: Record<string, unknown>) {
	const { before, after } = s.applyEndpointEdit('prov', KEY, groups);
	return (await editDetail('prov', KEY, 'GET /users/{id}', 'edited', Object.keys(groups), before, after)) as Record<string, unknown>;
}
async function reset(s: EndpointOverlays) {
	const before = structuredClone(s.overlayFor('prov', KEY));
	s.resetEndpoint('prov', KEY);
	return (await editDetail('prov', KEY, 'GET /users/{id}', 'reset', ['headers'], before, s.overlayFor('prov', KEY))) as Record<string, unknown>;
}
beforeAll(() => {
	toolStores.credentialNames = credentialNamesForTests;
		toolStores.credentialSpans = credentialSpansForTests;
});

describe('endpoint undo against the live overlays', () => {
	it('undoes an edit exactly, back to no overlay and the generated request', async () => {
		const { s, request } = await store();
		const detail = await edit(s, { headers: { 'X-Tenant': '{{tenant}}' } });
		const plan = await undoCheck('edit_endpoint', detail, liveUndoWorld(s));
		expect(plan).toMatchObject({ ok: true, button: 'Undo the edit', done: 'put GET /users/{id} back the way it was' });
		if (!plan.ok) return;
		await runUndo(plan.action, s);
		expect(s.overlayFor('prov', KEY)).toBeUndefined();
		expect(request.headers).toEqual({ Accept: 'application/json' });
		expect(await undoCheck('edit_endpoint', detail, liveUndoWorld(s))).toEqual({
			ok: false,
			reason: 'GET /users/{id} was edited again after this, so undoing would lose that change.'
		});
	});

	it('puts back the edits a reset removed, and refuses once the endpoint was edited again', async () => {
		const { s, request } = await store();
		await edit(s, { headers: { 'X-Tenant': '{{tenant}}' } });
		const edited = structuredClone(s.overlayFor('prov', KEY));
		const detail = await reset(s);
		const plan = await undoCheck('reset_endpoint', detail, liveUndoWorld(s));
		expect(plan).toMatchObject({ ok: true, button: 'Restore the edits', question: 'Put back the edits on GET /users/{id} that the agent reset?' });
		if (!plan.ok) return;
		await runUndo(plan.action, s);
		expect(s.overlayFor('prov', KEY)).toEqual(edited);
		expect(request.headers?.['X-Tenant']).toBe('{{tenant}}');

		const again = await edit(s, { query: { page: '2' } });
		await edit(s, { query: { page: '3' } });
		expect(await undoCheck('edit_endpoint', again, liveUndoWorld(s))).toMatchObject({ ok: false });
	});
});
