// The approval policy: which actions run without asking, and the sentences a card shows.
import type { AgentSession } from '$lib/history/agent';
import { isProtectedEnv } from '$lib/settings/viewState.svelte';

export type ApprovalMode = 'ask' | 'balanced' | 'auto';
export type ActionClass = 'safe-send' | 'write-send' | 'file-write' | 'app-state' | 'read';
export type AskReason = 'protected-env' | 'delete' | 'unknown-host' | 'budget' | 'mode';

export type ApprovalDecision = { action: 'run'; via: 'read' | 'mode' | 'session' } | { action: 'ask'; reason: AskReason };

export interface RateBreach {
	kind: 'rate' | 'writes';
	limit: number;
}

export const MODES: Record<ApprovalMode, { label: string; explanation: string }> = {
	ask: { label: 'Ask every time', explanation: 'Every send, chain run, save and environment switch waits for you. Reads run.' },
	balanced: { label: 'Balanced', explanation: 'GET, HEAD and OPTIONS run. Anything that writes, saves or switches asks.' },
	auto: { label: 'Auto', explanation: 'Everything runs, except what the guards below still stop.' }
};

const FILE_WRITES = new Set(['save_request', 'save_chain', 'edit_endpoint', 'reset_endpoint']);
const APP_STATE = new Set(['set_environment', 'set_variable', 'refresh_provider', 'dismiss_drift', 'acknowledge_spec_changes']);
const SAFE_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);

const RUNS_WITHOUT_ASKING: Record<ApprovalMode, ReadonlySet<ActionClass>> = {
	ask: new Set(),
	balanced: new Set(['safe-send']),
	auto: new Set(['safe-send', 'write-send', 'file-write', 'app-state'])
};

export function actionClass(
	tool: string,
	options: { method?: string; protocol?: string; published?: boolean; uploadsFiles?: boolean } = {}
): ActionClass {
	if (tool === 'send_request' || options.published) {
		// A GET that uploads a project file sends data out like a write does.
		const safe = SAFE_METHODS.has((options.method ?? '').toUpperCase()) && options.protocol !== 'grpc' && !options.uploadsFiles;
		return safe ? 'safe-send' : 'write-send';
	}
	if (tool === 'run_chain') return 'write-send';
	if (FILE_WRITES.has(tool)) return 'file-write';
	if (APP_STATE.has(tool)) return 'app-state';
	return 'read';
}

/** Whether an environment's name falls under the protected patterns. */
export function isProtectedEnvironment(name: string | null | undefined, patterns: readonly string[]): boolean {
	if (!name) return false;
	const cleaned = patterns.map((p) => p.trim().toLowerCase()).filter((p) => p !== '');
	return isProtectedEnv(name.trim(), cleaned);
}

export interface DecisionInput {
	mode: ApprovalMode;
	tool: string;
	method?: string;
	protocol?: string;
	published?: boolean;
	uploadsFiles?: boolean;
	environment?: string | null;
	protectedPatterns: readonly string[];
	deleteAlwaysAsks: boolean;
	unknownHost?: boolean;
	budgetExceeded: boolean;
	sessionAllowAll: boolean;
}

export function decideApproval(input: DecisionInput): ApprovalDecision {
	const cls = actionClass(input.tool, input);
	if (cls === 'read') return { action: 'run', via: 'read' };
	if (cls === 'write-send' && isProtectedEnvironment(input.environment, input.protectedPatterns)) return { action: 'ask', reason: 'protected-env' };
	if (input.deleteAlwaysAsks && (input.method ?? '').toUpperCase() === 'DELETE') return { action: 'ask', reason: 'delete' };
	if (input.unknownHost && (cls === 'safe-send' || cls === 'write-send')) return { action: 'ask', reason: 'unknown-host' };
	if (input.budgetExceeded) return { action: 'ask', reason: 'budget' };
	if (RUNS_WITHOUT_ASKING[input.mode].has(cls)) return { action: 'run', via: 'mode' };
	if (input.sessionAllowAll) return { action: 'run', via: 'session' };
	return { action: 'ask', reason: 'mode' };
}

export function reasonText(reason: AskReason, environment?: string | null): string {
	switch (reason) {
		case 'protected-env':
			return environment ? `protected environment "${environment}"` : 'protected environment';
		case 'delete':
			return 'DELETE always asks';
		case 'unknown-host':
			return "a host this project hasn't used before";
		case 'budget':
			return 'this session is over its budget';
		case 'mode':
			return 'your approval mode asks for this';
	}
}

export function breachText(breach: RateBreach): string {
	return breach.kind === 'writes'
		? `${breach.limit} writing ${breach.limit === 1 ? 'request' : 'requests'} this session`
		: `more than ${breach.limit} ${breach.limit === 1 ? 'call' : 'calls'} in a minute`;
}

/** The call fields the gate and the counters key on. */
export interface CallKeys {
	client: string;
	clientVersion: string | null;
	session: string | null;
	agentSession: Pick<AgentSession, 'id'> | null;
}

export const allowKey = (call: CallKeys) => (call.agentSession ? `session:${call.agentSession.id}` : call.client);

export function rateKey(call: CallKeys): string {
	if (call.agentSession) return `agent:${call.agentSession.id}`;
	if (call.session) return `${call.client}:${call.session}`;
	return `${call.client}@${call.clientVersion ?? ''}`;
}

export interface DisplayField {
	label: string;
	value: string;
	mono?: true;
}

export interface ApprovalDisplay {
	action: string;
	method?: string;
	target?: string;
	fields: DisplayField[];
}

/** Card fields from (label, value, monospace) triples; blank values are left out. */
export function displayFields(triples: readonly [label: string, value: string | null | undefined, mono?: boolean][]): DisplayField[] {
	const fields: DisplayField[] = [];
	for (const [label, raw, mono] of triples) {
		const value = raw?.trim();
		if (!value) continue;
		fields.push(mono ? { label, value, mono: true } : { label, value });
	}
	return fields;
}
