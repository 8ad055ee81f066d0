import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { projects } from '$lib/projects/projects.svelte';
import { BUILT_IN_TOOLS, dispatchTool } from './intake';
import { installAgentTools } from './tools';

interface Entry {
	name: string;
	description: string;
	properties: Record<string, Record<string, unknown>>;
	required?: string[];
}

const catalogue = JSON.parse(readFileSync(new URL('../../../../desktop/agent/catalogue.json', import.meta.url), 'utf8')) as Entry[];
const entry = (name: string) => catalogue.find((e) => e.name === name)!;

const PAGE_TOOLS = [
	'list_auth_providers', 'list_senders', 'test_auth_provider', 'get_effective_settings', 'preview_route', 'list_cookies',
	'list_published_tools', 'list_chains', 'get_chain', 'run_chain', 'save_chain', 'plan_prerequisites',
	'get_spec_changes', 'get_spec_change_log', 'get_drift', 'dismiss_drift', 'acknowledge_spec_changes'
];

describe('the tools against the native catalogue', () => {
	it('names the same 40 built-in tools', () => {
		expect(new Set(catalogue.map((e) => e.name))).toEqual(BUILT_IN_TOOLS);
	});

	it('has a body for each of these tools, each asking for an open project first', async () => {
		installAgentTools();
		projects.activeId = null;
		for (const name of PAGE_TOOLS) {
			const call = { id: name, kind: 'tool' as const, name, args: {}, client: 'c', clientVersion: null, session: null, agentSession: null };
			await expect(Promise.resolve().then(() => dispatchTool(call, {})), name).rejects.toThrow('no project is open in Morvane');
		}
	});

	it.each<[string, string, Record<string, unknown>]>([
		['list_senders', 'includeOrgs', { type: 'boolean', default: false, description: "Also list each sender's organization memberships (Clerk). Pass one of their ids as send_request's org." }],
		['test_auth_provider', 'sender', { type: 'string', description: 'Sender id (list_senders); omit for the default' }],
		['get_effective_settings', 'request', { type: 'string', description: 'The name of a saved request (list_requests)' }],
		['list_published_tools', 'provider', { type: 'string', description: 'Provider id or name; omit for all' }],
		['run_chain', 'inputs', { type: 'object', description: 'Chain input variables' }],
		['save_chain', 'overwrite', { type: 'boolean', default: false, description: 'Replace an existing chain with the same name' }],
		['plan_prerequisites', 'reuse', { type: 'string', enum: ['prefer', 'never'], default: 'prefer', description: 'prefer: reference matching saved requests as steps (default); never: generate every step inline from the spec' }],
		['get_spec_change_log', 'since', { type: ['string', 'integer'], description: 'ISO-8601 timestamp or milliseconds since the epoch' }],
		['get_drift', 'kind', { type: 'string', enum: ['undeclaredStatus', 'missingRequired', 'undocumentedField', 'typeMismatch', 'mediaTypeMismatch'] }],
		['dismiss_drift', 'id', { type: 'integer', description: 'A finding id from get_drift' }]
	])('%s.%s reads as documented', (tool, property, schema) => {
		expect(entry(tool).properties[property]).toEqual(schema);
	});

	it.each<[string, string[] | undefined]>([
		['test_auth_provider', ['provider']],
		['preview_route', ['endpointId']],
		['run_chain', ['name']],
		['save_chain', ['chain']],
		['get_chain', ['name']],
		['plan_prerequisites', ['endpointId']],
		['acknowledge_spec_changes', ['provider']],
		['list_cookies', undefined]
	])('%s requires %j', (tool, required) => expect(entry(tool).required).toEqual(required));

	it('keeps the required members of a saved chain', () => {
		expect(entry('save_chain').properties.chain!.required).toEqual(['name', 'nodes']);
		expect(entry('list_published_tools').description).toMatch(/this never names it\.$/);
	});
});
