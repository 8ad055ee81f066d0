// The live stores the agent side works with; tests swap single members.
import { projects } from '$lib/projects/projects.svelte';
import { environments } from '$lib/env/environments.svelte';
import { authProviders } from '$lib/auth/providers.svelte';
import { historyDb } from '$lib/history/db';
import { AgentSessionStore } from './sessions';
import type { ProjectFacts } from './types';

export const liveProject: ProjectFacts = {
	isOpen: () => projects.active !== null,
	environmentNames: () => environments.options.map((o) => o.name),
	authProviders: () => authProviders.providers.map((p) => ({ name: p.name, senders: (p.senders ?? []).map((s) => s.id) }))
};

export const agentSessions = new AgentSessionStore(() => ({ folder: projects.active?.folder ?? null, db: historyDb }));
