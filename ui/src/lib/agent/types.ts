// One forwarded call as the page handles it, and what its body leaves for the call log.
import type { McpCall } from '$lib/ipc/commands';
import type { AgentSession } from '$lib/history/agent';

export interface AgentCall extends McpCall {
	agentSession: AgentSession | null;
}

export interface CallContext {
	summary?: string;
	agentSession?: string;
	detail?: Record<string, unknown>;
	/** The call's result went to the agent from the native side already. */
	answered?: boolean;
}

export type ToolBody = (call: AgentCall, context: CallContext) => unknown;

/** What the session tools need of the open project. */
export interface ProjectFacts {
	isOpen(): boolean;
	environmentNames(): string[];
	authProviders(): { name: string; senders: string[] }[];
}
