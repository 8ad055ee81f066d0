// Gathers the agent memory snippet's names from the open project's stores.
import { apiProviders } from '$lib/providers/apiProviders';
import { environments } from '$lib/env/environments.svelte';
import { projects } from '$lib/projects/projects.svelte';
import { settings } from '$lib/settings/settings.svelte';
import { historyDb } from '$lib/history/db';
import { mostUsedEndpoints } from '$lib/history/runs';
import { projectSummary } from './projectTools';
import { memorySnippet, type MemoryProvider } from './views';

const DAY_MS = 86_400_000;

function specVersion(document: unknown): string | null {
	const info = (document as { info?: { version?: unknown } } | null)?.info;
	return typeof info?.version === 'string' ? info.version : null;
}

export async function liveMemorySnippet(now = new Date()): Promise<string> {
	const providers: MemoryProvider[] = apiProviders.providers.map((p) => ({
		name: p.name,
		id: p.id,
		kind: p.kind ?? 'openapi',
		endpoints: p.endpoints.length,
		version: specVersion(p.document)
	}));
	const names = [...new Set(environments.options.map((o) => o.name))];
	const sends = await mostUsedEndpoints(historyDb, now.getTime() - 30 * DAY_MS, 200).catch(() => []);
	const s = settings.current;
	// The summary's own, so an agent comparing the two sees the same text.
	const fingerprint = projects.active ? String(projectSummary().fingerprint) : '';
	return memorySnippet({
		name: projects.active?.name ?? 'project',
		fingerprint,
		activeEnvironment: environments.activeName,
		environments: names,
		mode: s.agentApprovalMode,
		protectedEnvs: s.agentProtectedEnvs,
		deleteAlwaysAsks: s.agentDeleteAlwaysAsks,
		providers,
		sends,
		now
	});
}
