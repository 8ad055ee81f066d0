import { describe, expect, it } from 'vitest';
import { actionClass, breachText, decideApproval, isProtectedEnvironment, rateKey, allowKey, displayFields, type DecisionInput } from './policy';

const base: DecisionInput = {
	mode: 'balanced',
	tool: 'send_request',
	method: 'GET',
	protocol: 'http',
	environment: 'dev',
	protectedPatterns: ['prod', 'production', 'live'],
	deleteAlwaysAsks: true,
	unknownHost: false,
	budgetExceeded: false,
	sessionAllowAll: false
};

describe('decideApproval', () => {
	// One row per case: mode, the call, and the guards in force.
	const cases: [string, Partial<DecisionInput>, string][] = [
		['reads run in every mode', { mode: 'ask', tool: 'list_requests' }, 'run:read'],
		['balanced GET runs', {}, 'run:mode'],
		['balanced POST asks', { method: 'POST' }, 'ask:mode'],
		['balanced gRPC asks even as GET', { protocol: 'grpc' }, 'ask:mode'],
		['balanced asks a GET that uploads a project file', { uploadsFiles: true }, 'ask:mode'],
		['ask mode asks a GET', { mode: 'ask' }, 'ask:mode'],
		['auto runs a POST', { mode: 'auto', method: 'POST' }, 'run:mode'],
		['auto runs a file write', { mode: 'auto', tool: 'save_request', method: undefined }, 'run:mode'],
		['balanced asks an app-state change', { tool: 'set_environment', method: undefined }, 'ask:mode'],
		['published HEAD is a safe send', { tool: 'my_tool', published: true, method: 'head' }, 'run:mode'],
		['chain runs are write sends', { tool: 'run_chain', method: undefined }, 'ask:mode'],
		['protected env guards a write send in auto', { mode: 'auto', method: 'POST', environment: 'Prod-EU' }, 'ask:protected-env'],
		['protected env leaves a GET to the mode', { environment: 'prod' }, 'run:mode'],
		['protected env with ask mode still asks for the mode', { mode: 'ask', environment: 'prod' }, 'ask:mode'],
		['DELETE always asks in auto', { mode: 'auto', method: 'delete' }, 'ask:delete'],
		['DELETE runs in auto when the guard is off', { mode: 'auto', method: 'DELETE', deleteAlwaysAsks: false }, 'run:mode'],
		['unknown host asks a safe send', { unknownHost: true }, 'ask:unknown-host'],
		['unknown host does not touch file writes', { mode: 'auto', tool: 'save_chain', method: undefined, unknownHost: true }, 'run:mode'],
		['budget breach asks what the mode lets run', { mode: 'auto', budgetExceeded: true }, 'ask:budget'],
		['budget breach beats allow all', { method: 'POST', budgetExceeded: true, sessionAllowAll: true }, 'ask:budget'],
		['allow all runs a mode ask', { method: 'POST', sessionAllowAll: true }, 'run:session'],
		['allow all does not lift the protected guard', { method: 'POST', environment: 'live', sessionAllowAll: true }, 'ask:protected-env'],
		['allow all does not lift DELETE', { method: 'DELETE', sessionAllowAll: true }, 'ask:delete']
	];
	it.each(cases)('%s', (_name, change, expected) => {
		const decision = decideApproval({ ...base, ...change });
		expect(decision.action === 'run' ? `run:${decision.via}` : `ask:${decision.reason}`).toBe(expected);
	});
});

describe('protected environments and classes', () => {
	it.each([
		['prod', 'Prod-EU', true],
		['prod', 'eu prod', true],
		['prod', 'production', false],
		['prod', 'preprod', false],
		['*prod*', 'preprod', true],
		['*prod*', 'production', true],
		['  PROD ', ' prod ', true],
		['', 'prod', false]
	])('pattern %j on %j → %s', (pattern, name, protectedOrNot) => {
		expect(isProtectedEnvironment(name, [pattern])).toBe(protectedOrNot);
	});

	it('protects nothing without patterns or a name', () => {
		expect(isProtectedEnvironment('prod', [])).toBe(false);
		expect(isProtectedEnvironment(null, ['prod'])).toBe(false);
	});

	it('puts the eleven gated tools outside the read class', () => {
		const gated = ['send_request', 'run_chain', 'save_request', 'save_chain', 'edit_endpoint', 'reset_endpoint', 'set_environment', 'set_variable', 'refresh_provider', 'dismiss_drift', 'acknowledge_spec_changes'];
		expect(gated.filter((t) => actionClass(t, { method: 'POST' }) === 'read')).toEqual([]);
		expect(actionClass('get_run')).toBe('read');
	});

	it('words breaches in the singular for a limit of one', () => {
		expect(breachText({ kind: 'writes', limit: 1 })).toBe('1 writing request this session');
		expect(breachText({ kind: 'writes', limit: 50 })).toBe('50 writing requests this session');
		expect(breachText({ kind: 'rate', limit: 1 })).toBe('more than 1 call in a minute');
		expect(breachText({ kind: 'rate', limit: 60 })).toBe('more than 60 calls in a minute');
	});

	it('keys calls by agent session, then MCP session, then version', () => {
		const call = { client: 'claude', clientVersion: null, session: null, agentSession: null };
		expect(rateKey(call)).toBe('claude@');
		expect(rateKey({ ...call, session: 'm1' })).toBe('claude:m1');
		expect(rateKey({ ...call, session: 'm1', agentSession: { id: 's_x' } })).toBe('agent:s_x');
		expect(allowKey(call)).toBe('claude');
		expect(allowKey({ ...call, agentSession: { id: 's_x' } })).toBe('session:s_x');
	});

	it('drops blank card fields and marks monospace ones', () => {
		expect(displayFields([['URL', ' /a ', true], ['Body', '  '], ['Env', 'dev'], ['None', undefined]])).toEqual([
			{ label: 'URL', value: '/a', mono: true },
			{ label: 'Env', value: 'dev' }
		]);
	});
});
