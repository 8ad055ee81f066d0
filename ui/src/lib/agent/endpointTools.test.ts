import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative, credentialNamesForTests } from '$lib/ipc/fake';
import { settings } from '$lib/settings/settings.svelte';
import type { ResolvedEndpoint } from '$lib/providers/endpoints';
import { agentApprovals } from './approvals.svelte';
import { urlPath } from './common';
import { endpointTools } from './endpointTools';
import { toolStores } from './stores';
import type { AgentCall } from './types';

const ENDPOINT = 'p1:POST {{baseUrl}}/pets';
const call = (groups: Record<string, unknown>): AgentCall =>
	({ id: 'c1', kind: 'tool', name: 'edit_endpoint', args: { endpointId: ENDPOINT, groups }, client: 'claude', clientVersion: null, session: null, agentSession: null }) as AgentCall;

const multipart = (...filePaths: string[]) => ({
	contentType: 'multipart/form-data',
	content: '',
	kind: 'multipart',
	parts: [{ name: 'note', kind: 'text', value: 'x' }, ...filePaths.map((filePath, i) => ({ name: `f${i}`, kind: 'file', value: '', filePath }))]
});

// What the native side answers of the project's files: one link out, one link chain that never ends.
const ON_DISK: Record<string, { outside: boolean; refusal: string }> = {
	'data/link-out.bin': { outside: true, refusal: 'data/link-out.bin is outside the project; choose the file again to send it' },
	'protos/loop.proto': { outside: false, refusal: 'cannot resolve /w/protos/loop.proto: Too many levels of symbolic links' }
};

describe('edit_endpoint and the files the send reads', () => {
	const saved = { ...toolStores };
	let native: FakeNative;
	let wrote: unknown[];

	beforeEach(() => {
		wrote = [];
		settings.update({ agentApprovalMode: 'ask' });
		native = new FakeNative()
			.on('project_file_refusals', ({ paths }) => (paths as string[]).flatMap((path) => (ON_DISK[path] ? [{ path, ...ON_DISK[path] }] : [])))
			.on('credential_names', ({ names }) => credentialNamesForTests(names as string[]));
		const url = '{{baseUrl}}/pets';
		const endpoint: ResolvedEndpoint = { request: { name: 'Add pet', method: 'POST', url, headers: {} }, path: urlPath(url) };
		Object.assign(toolStores, {
			project: () => ({ id: 'p', name: 'P', folder: '/w' }),
			providers: { providers: [{ id: 'p1', name: 'Pets', endpoints: [endpoint] }] },
			overlays: { overlayFor: () => undefined, overlayStale: () => false, applyEndpointEdit: (...args: unknown[]) => void wrote.push(args) },
			chains: { chains: [] }
		});
	});
	afterEach(() => {
		Object.assign(toolStores, saved);
		agentApprovals.reset();
		native.uninstall();
	});

	it.each<[string, Record<string, unknown>, string[], string[]]>([
		[
			'a file part through a link out',
			{ body: multipart('data/ok.bin', 'data/link-out.bin') },
			['data/ok.bin', 'data/link-out.bin'],
			['refused: body.parts[2].filePath names the file "data/link-out.bin", which is outside the project folder; an agent may only use files inside it']
		],
		[
			'a file body through a link out',
			{ body: { contentType: 'application/octet-stream', content: '', kind: 'file', filePath: 'data/link-out.bin' } },
			['data/link-out.bin'],
			['refused: body.filePath names the file "data/link-out.bin", which is outside the project folder; an agent may only use files inside it']
		],
		[
			'descriptor files the send cannot place',
			{ grpc: { service: 's', method: 'm', protoPath: 'protos/loop.proto', descriptorSetPath: 'data/link-out.bin' } },
			['protos/loop.proto', 'data/link-out.bin'],
			[
				'refused: grpc.protoPath names the file "protos/loop.proto", which the send can\'t read: cannot resolve /w/protos/loop.proto: Too many levels of symbolic links',
				'refused: grpc.descriptorSetPath names the file "data/link-out.bin", which is outside the project folder; an agent may only use files inside it'
			]
		]
	])('refuses %s before the card, naming it', async (_, groups, asked, lines) => {
		await expect(endpointTools().edit_endpoint(call(groups), {})).rejects.toThrow(`nothing was changed:\n${lines.join('\n')}`);
		expect(native.argsOf('project_file_refusals')).toEqual([{ workspaceDir: '/w', paths: asked }]);
		expect([agentApprovals.pending.length, wrote]).toEqual([0, []]);
	});

	it('refuses a path that climbs out without asking the native side', async () => {
		await expect(endpointTools().edit_endpoint(call({ grpc: { protoPath: '../other/x.proto' } }), {})).rejects.toThrow(
			'nothing was changed:\nrefused: grpc.protoPath names the file "../other/x.proto", which is outside the project folder'
		);
		// Only the credential rule is asked, about the edit's values.
		expect(native.calls.map((c) => c.cmd)).toEqual(['credential_spans']);
	});

	it('shows the card for files the send would read, and asks nothing for an edit without files', async () => {
		const pending = endpointTools().edit_endpoint(call({ body: multipart('data/ok.bin'), grpc: { protoPath: ' ' } }), {});
		void pending.catch(() => {});
		await vi.waitFor(() => expect(agentApprovals.pending).toHaveLength(1));
		expect(agentApprovals.pending[0]!.display?.fields).toContainEqual({ label: 'Body file', value: 'data/ok.bin', mono: true });
		expect(native.argsOf('project_file_refusals')).toEqual([{ workspaceDir: '/w', paths: ['data/ok.bin'] }]);
		agentApprovals.reset();

		void endpointTools().edit_endpoint(call({ headers: { 'X-Tenant': '{{tenant}}' } }), {}).catch(() => {});
		await vi.waitFor(() => expect(agentApprovals.pending).toHaveLength(1));
		expect(native.argsOf('project_file_refusals')).toHaveLength(1);
		expect(wrote).toEqual([]);
	});

	it('shows a saved body as the native redactor answered it, handed the request that holds it', async () => {
		const request = { name: 'Login', method: 'POST', url: '{{baseUrl}}/login', headers: {}, body: { contentType: 'application/json', content: '{"password":"hun7er-2"}' } };
		Object.assign(toolStores, {
			providers: { providers: [{ id: 'p1', name: 'Pets', endpoints: [{ request, path: urlPath(request.url) }] }] },
			overlays: { overlayFor: () => undefined, overlayStale: () => false, isEdited: () => false }
		});
		native.on('hide_sent_credentials', ({ response }) => ({ ...(response as object), content: '{"password":"•••"}' }));
		const describe = { ...call({}), name: 'describe_endpoint', args: { id: 'POST {{baseUrl}}/login' } };
		const answer = (await endpointTools().describe_endpoint(describe)) as Record<string, unknown>;
		expect([answer.exampleBody, answer.exampleSource]).toEqual(['{"password":"•••"}', 'saved']);
		const [asked] = native.argsOf('hide_sent_credentials') as { response: { content: string; request: { body: { content: string } } } }[];
		expect([asked!.response.content, asked!.response.request.body.content]).toEqual(['{"password":"hun7er-2"}', '{"password":"hun7er-2"}']);
	});

	it('asks the native credential rule once for the names and values of an edit, and refuses a literal credential', async () => {
		const edit = endpointTools().edit_endpoint(call({ headers: { 'X-Tenant': 'acme', 'X-Auth-Key': 'k-123', 'X-Note': 'see AKIAIOSFODNN7EXAMPLE' }, query: { sig: '{{sig}}' } }), {});
		await expect(edit).rejects.toThrow(/headers\.X-Auth-Key looks like a credential[^]*headers\.X-Note holds a value the secret scanner flags/);
		expect(native.argsOf('credential_spans')).toEqual([
			{ texts: ['acme', 'k-123', 'see AKIAIOSFODNN7EXAMPLE', '{{sig}}'], names: ['X-Tenant', 'X-Auth-Key', 'X-Note', 'sig'] }
		]);
		expect(native.argsOf('credential_names')).toEqual([]);
	});
});
