// The page's prerequisite planner: the same plan an agent gets, saved as a chain the user names.
import type { ApiProvider } from '$lib/providers/providers.svelte';
import type { ResolvedEndpoint } from '$lib/providers/endpoints';
import { globMatches, rulePath } from '$lib/send/prepare';
import type { ChainStore } from './chains.svelte';
import type { Chain } from './model';
import { planPrerequisites, type PlanOptions, type PrerequisitePlan } from './prerequisites';

/** The endpoint the planner is open for; `onCreated` receives the saved chain's name. */
export interface PrereqTarget {
	providerId: string;
	endpointId: string;
	onCreated?: (name: string) => void;
}

/** The auth reference a provider's binding gives an endpoint, or null. */
export function bindingAuth(provider: Pick<ApiProvider, 'auth'>, endpoint: ResolvedEndpoint): { provider: string; sender?: string } | null {
	const auth = provider.auth;
	if (!auth?.provider) return null;
	const rule = auth.rules?.find((r) => globMatches(r.match, rulePath(endpoint.request.url ?? '')));
	if (rule?.none) return null;
	const name = rule?.provider ?? auth.provider;
	const sender = rule?.sender ?? (name === auth.provider ? auth.defaultSender : undefined);
	return sender ? { provider: name, sender } : { provider: name };
}

/** The plan for one endpoint of a provider, each step sending with the provider's auth. */
export function planForEndpoint(provider: ApiProvider, endpoint: ResolvedEndpoint, options: PlanOptions = {}): PrerequisitePlan {
	return planPrerequisites(endpoint, provider.endpoints, { authFor: (e) => bindingAuth(provider, e), ...options });
}

export type PlannerNotice = { ok: true; name: string; text: string } | { ok: false; text: string };

/** Saves the planned chain under `name`; a taken name is refused before anything is written. */
export async function createPlannedChain(store: ChainStore, chain: Chain, name: string): Promise<PlannerNotice> {
	const chosen = name.trim() || chain.name;
	if (store.find(chosen)) return { ok: false, text: `A chain named "${chosen}" already exists` };
	try {
		await store.save({ ...chain, name: chosen });
	} catch (error) {
		return { ok: false, text: error instanceof Error ? error.message : String(error) };
	}
	return { ok: true, name: chosen, text: `Created chain "${chosen}"` };
}
