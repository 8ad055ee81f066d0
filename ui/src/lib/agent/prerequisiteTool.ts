// plan_prerequisites: the planner run for an agent, with learned bodies and the provider's auth.
import { historyDb } from '$lib/history/db';
import { acceptedBodies } from '$lib/history/acceptedBodies';
import { endpointKey, type ResolvedEndpoint } from '$lib/providers/endpoints';
import { planPrerequisites, type PlanOptions, type SavedRequestRef } from '$lib/chains/prerequisites';
import { bindingAuth } from '$lib/chains/prereqPlanner';
import { ToolError, argsOf, missing, str } from './errors';
import { agentChainCheck, liveCheckInputs } from './chainTools';
import { endpointIdOf, findEndpointById, requireProject, savedRequests } from './lookups';
import type { ToolBody } from './types';

const planPrerequisitesTool: ToolBody = async (call) => {
	requireProject();
	const args = argsOf(call.args);
	const endpointId = str(args, 'endpointId');
	if (endpointId === undefined) throw missing('endpointId');
	const reuse = args.reuse === 'never' ? 'never' : 'prefer';
	const { provider, endpoint } = findEndpointById(endpointId);
	if (endpoint.request.protocol === 'grpc') {
		throw new ToolError('plan_prerequisites works on HTTP endpoints only (gRPC methods have no reference-field convention)');
	}
	const saved: SavedRequestRef[] = (await savedRequests()).map((s) => ({ collection: s.file, name: s.req.name, request: s.req }));
	const options: PlanOptions = { reuse, savedRequests: saved };
	const first = planPrerequisites(endpoint, provider.endpoints, options);
	const learned = new Map<string, { contentType: string; content: string }>();
	for (const step of first.steps) {
		const e = step.endpoint;
		if (step.source !== 'generated' || e.request.method !== 'POST' || e.request.protocol === 'grpc') continue;
		const [best] = await acceptedBodies(historyDb, { method: e.request.method, url: e.request.url, endpoint: { path: e.path, protocol: e.request.protocol } }, 1);
		if (best) learned.set(endpointKey(e), best.body);
	}
	const result = planPrerequisites(endpoint, provider.endpoints, {
		...options,
		learnedBody: (e) => learned.get(endpointKey(e)) ?? null,
		authFor: (e) => bindingAuth(provider, e)
	});
	const byStep = new Map(result.steps.map((s) => [s.id, s.endpoint]));
	const issues = agentChainCheck(result.chain, await liveCheckInputs(), [], byStep);
	const pathOf = (e: ResolvedEndpoint) => e.path || e.request.url;
	return {
		target: `${endpoint.request.method} ${pathOf(endpoint)}`,
		chain: result.chain,
		steps: result.steps.map((s) => ({
			id: s.id,
			endpointId: endpointIdOf(provider, s.endpoint),
			method: s.endpoint.request.method,
			path: pathOf(s.endpoint),
			produces: s.produces,
			consumes: s.consumes,
			reason: s.reason,
			parallelGroup: s.parallelGroup,
			source: s.source,
			...(s.savedRef ? { savedRef: s.savedRef } : {}),
			warnings: s.warnings,
			...(s.source === 'generated' && learned.has(endpointKey(s.endpoint)) ? { bodySource: 'history' } : {})
		})),
		unresolved: result.unresolved,
		notes: result.notes,
		issues
	};
};

export const prerequisiteTools: Record<string, ToolBody> = { plan_prerequisites: planPrerequisitesTool };
