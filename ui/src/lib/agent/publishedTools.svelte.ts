// The tools published from the user's own API: planned, pushed to the MCP server, and called
// through the page's send road as the tool's sender.
import { mcpPublish } from '$lib/ipc/commands';
import { apiProviders } from '$lib/providers/apiProviders';
import { endpointKey, optionalQueryOf, sendProviderOf, type ResolvedEndpoint } from '$lib/providers/endpoints';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import { environments } from '$lib/env/environments.svelte';
import { historyDb } from '$lib/history/db';
import { acceptedBodies } from '$lib/history/acceptedBodies';
import { dispatchSend, type SendOutcome } from '$lib/send/dispatch';
import { pageSendHost } from '$lib/send/host.svelte';
import { globMatches, rulePath } from '$lib/send/prepare';
import { runStore } from '$lib/send/runs.svelte';
import type { SentAuth } from '$lib/send/types';
import type { Request } from '$lib/tabs/request';
import { requireApproval } from './approvals.svelte';
import { ToolError, argsOf, isObject, str } from './errors';
import { intakeLinks } from './intake';
import { serializeByClient } from './limits';
import { overrideRefusals, requireProject } from './lookups';
import { gatewayOf, routedHost, sendTarget } from '$lib/send/target';
import { toolStores } from './stores';
import { publishedSummary } from './projectTools';
import { displayFields } from './policy';
import {
	agentBodyCap,
	lastAgentResponse,
	nativeJq,
	precheckFilters,
	runCache,
	shapeBody,
	shapeFilters,
	testsSummary,
	validateShape,
	type JqEvaluator
} from './shaping';
import { emptyPlan, planPublishedTools, sourceOf, type PublishPlan, type PublishSource, type ToolResolution } from './publishPlanner';
import type { AgentCall, CallContext, ToolBody } from './types';

const REFRESH_DELAY_MS = 500;
const EXAMPLE_LOOKUPS = 120;
const READ_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);

export const publishSources = (): PublishSource[] => apiProviders.providers.map(sourceOf);

/** One earlier 2xx body per documented-body endpoint of the published providers, at most 120 looked up. */
export async function exampleBodies(sources: readonly PublishSource[]): Promise<Map<string, string>> {
	const examples = new Map<string, string>();
	const wanted = sources
		.filter((s) => s.options?.enabled)
		.flatMap((s) => s.endpoints.filter((e) => e.bodyDoc))
		.slice(0, EXAMPLE_LOOKUPS);
	for (const endpoint of wanted) {
		try {
			const [best] = await acceptedBodies(historyDb, {
				method: endpoint.request.method,
				url: endpoint.request.url,
				endpoint: { path: endpoint.path, protocol: endpoint.request.protocol }
			}, 1);
			if (best) examples.set(endpointKey(endpoint), best.body.content);
		} catch {
			// no example for this one
		}
	}
	return examples;
}

const asText = (value: unknown): string => {
	if (value === null || value === undefined) return '';
	if (typeof value === 'string') return value;
	if (Array.isArray(value)) return value.map(asText).join(',');
	return JSON.stringify(value);
};

export interface Placed {
	path: Record<string, string>;
	headers: Record<string, string>;
	query: Record<string, string>;
	body: string | null;
}

/** Where each argument of a published call goes in the request. */
export function placeArguments(args: Record<string, unknown>, endpoint: ResolvedEndpoint, bodyProperty: string | null): Placed {
	const placed: Placed = { path: {}, headers: {}, query: {}, body: null };
	const locations = new Map((endpoint.parameters ?? []).map((p) => [p.name, p.location]));
	for (const [name, value] of Object.entries(args)) {
		if (bodyProperty !== null && name === bodyProperty) {
			placed.body = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
			continue;
		}
		const text = asText(value);
		const where = locations.get(name);
		if (where === 'path') placed.path[name] = text;
		else if (where === 'header') placed.headers[name] = text;
		else placed.query[name] = text;
	}
	return placed;
}

/** The request a published call sends, and the path values it fills. */
export function publishedRequest(provider: Pick<ApiProvider, 'auth'>, endpoint: ResolvedEndpoint, resolution: ToolResolution, placed: Placed): Request {
	const request = JSON.parse(JSON.stringify(endpoint.request)) as Request;
	request.headers = { ...(request.headers ?? {}), ...placed.headers };
	request.query = { ...(request.query ?? {}), ...placed.query };
	if (placed.body !== null) request.body = { contentType: endpoint.bodyDoc?.contentType || 'application/json', content: placed.body };
	if (resolution.sender !== null) {
		const auth = provider.auth;
		if (auth?.provider) {
			const rule = auth.rules?.find((r) => globMatches(r.match, rulePath(request.url)));
			const name = rule && !rule.none && rule.provider ? rule.provider : auth.provider;
			request.auth = { provider: name, sender: resolution.sender };
		}
	}
	return request;
}

/** The sent credential as an agent may read it: who, never how. */
export const reducedAuth = (auth: SentAuth | null) =>
	auth
		? {
				provider: auth.provider,
				...(auth.sender ? { sender: auth.sender } : {}),
				...(auth.senderLabel && auth.senderLabel !== auth.sender ? { senderLabel: auth.senderLabel } : {}),
				...(auth.senderDefaulted ? { senderDefaulted: true } : {}),
				...(auth.org ? { org: auth.org } : {})
			}
		: null;

const decodedPath = (url: string | undefined) => {
	if (!url) return null;
	try {
		return decodeURIComponent(new URL(url).pathname);
	} catch {
		return null;
	}
};

export type PublishedSend = (
	request: Request,
	provider: ApiProvider,
	endpoint: ResolvedEndpoint,
	pathVars: Record<string, string>,
	detail: Record<string, unknown>
) => Promise<SendOutcome>;

const pageSend: PublishedSend = (request, provider, endpoint, pathVars, detail) =>
	dispatchSend(
		pageSendHost,
		request,
		{
			provider: sendProviderOf(provider),
			folder: null,
			folderName: null,
			pathVars,
			envVariables: environments.activeVariables,
			history: { source: 'mcp', sourceDetail: detail, hideSentCredentials: true },
			optionalQuery: optionalQueryOf(endpoint)
		},
		runStore.bump
	);

export interface PublishedLinks {
	providers: () => ApiProvider[];
	sources: () => PublishSource[];
	examples: (sources: readonly PublishSource[]) => Promise<Map<string, string>>;
	publish: (tools: unknown) => Promise<{ rejected: { name: string; reason: string }[] }>;
	send: PublishedSend;
	jq: JqEvaluator;
	now: () => number;
}

export class PublishedToolsStore {
	plan = $state.raw<PublishPlan>(emptyPlan());
	rejected = $state.raw<{ name: string; reason: string }[]>([]);
	busy = $state(false);
	lastPublished = $state<number | null>(null);
	readonly count = $derived(this.plan.tools.length);
	#booted = false;
	#timer: ReturnType<typeof setTimeout> | null = null;
	#stopWatch: (() => void) | null = null;
	#signature: string | null = null;

	constructor(
		readonly links: PublishedLinks = {
			providers: () => apiProviders.providers,
			sources: publishSources,
			examples: exampleBodies,
			publish: mcpPublish,
			send: pageSend,
			jq: nativeJq,
			now: () => Date.now()
		}
	) {}

	get sources(): ApiProvider[] {
		return this.links.providers().filter((p) => (p.publish as { enabled?: unknown } | undefined)?.enabled === true);
	}

	/** The plan's tools the MCP server took, each with what it calls. */
	get offered(): { tool: PublishPlan['tools'][number]; resolution: ToolResolution }[] {
		const refused = new Set(this.rejected.map((r) => r.name));
		return this.plan.tools.filter((t) => !refused.has(t.name)).map((tool) => ({ tool, resolution: this.plan.resolutions.get(tool.name)! }));
	}

	/** The offered tools' names per provider, for the project summary. */
	summary(): { providerId: string; providerName: string; names: string[] }[] {
		const byProvider = new Map<string, { providerId: string; providerName: string; names: string[] }>();
		for (const { tool, resolution: r } of this.offered) {
			const entry = byProvider.get(r.providerId) ?? { providerId: r.providerId, providerName: r.providerName, names: [] };
			entry.names.push(tool.name);
			byProvider.set(r.providerId, entry);
		}
		return [...byProvider.values()];
	}

	signature(): string {
		return this.links
			.providers()
			.map((p) => `${p.id}:${p.endpoints.length}:${p.publish === undefined ? 'null' : JSON.stringify(p.publish)}`)
			.join('|');
	}

	/** Starts the automatic refresh: half a second after the providers' signature last changed. */
	boot(): void {
		if (this.#booted) return;
		this.#booted = true;
		intakeLinks.published = { has: (name) => this.has(name), run: (call, context) => this.dispatch(call, context) };
		publishedSummary.list = () => this.summary();
		this.#stopWatch = $effect.root(() => {
			$effect(() => this.watchTick());
		});
	}

	/** One look at the providers: a new signature (re)starts the refresh timer. */
	watchTick(): void {
		const signature = this.signature();
		if (signature === this.#signature) return;
		this.#signature = signature;
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#timer = setTimeout(() => {
			this.#timer = null;
			void this.refresh();
		}, REFRESH_DELAY_MS);
	}

	/** For tests: stop watching and forget the boot. */
	stop(): void {
		this.#stopWatch?.();
		this.#stopWatch = null;
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#timer = null;
		this.#signature = null;
		this.#booted = false;
	}

	async refresh(): Promise<void> {
		if (this.busy) return;
		this.busy = true;
		try {
			const sources = this.links.sources();
			const examples = await this.links.examples(sources);
			const plan = planPublishedTools(sources, examples);
			this.plan = plan;
			const answer = await this.links.publish(
				plan.tools.map((t) => ({ name: t.name, description: t.description, inputSchema: t.inputSchema, readOnly: t.readOnly, idempotent: t.idempotent }))
			);
			this.rejected = Array.isArray(answer?.rejected) ? answer.rejected : [];
			this.lastPublished = this.links.now();
		} catch {
			// the next refresh tries again
		} finally {
			this.busy = false;
		}
	}

	resolve(name: string): ToolResolution | null {
		return this.plan.resolutions.get(name) ?? null;
	}

	has(name: string): boolean {
		return this.plan.resolutions.has(name);
	}

	summarize(name: string): string {
		const r = this.resolve(name);
		if (!r) return name;
		return `${name} — ${r.method} ${r.path} on ${r.providerName}${r.sender ? ` as ${r.sender}` : ''}`;
	}

	/** The request a call sends and the host it connects to; arguments fill path parameters only. */
	async #prepare(name: string, args: Record<string, unknown>) {
		const resolution = this.resolve(name);
		if (!resolution) throw new ToolError(`unknown tool: ${name}`);
		const provider = this.links.providers().find((p) => p.id === resolution.providerId);
		if (!provider) throw new ToolError(`the provider behind "${name}" is no longer open`);
		const endpoint = provider.endpoints.find((e) => endpointKey(e) === resolution.endpointId);
		if (!endpoint) throw new ToolError(`"${name}" no longer exists in ${provider.name} — the spec changed under the published catalogue`);
		const placed = placeArguments(args, endpoint, resolution.bodyProperty);
		const request = publishedRequest(provider, endpoint, resolution, placed);
		const vars = environments.activeVariables;
		const refused = await overrideRefusals(Object.keys(placed.path), [request.url, gatewayOf(provider.routeMatcher)], vars, 'arguments', "arguments fill the endpoint's path parameters only");
		if (refused.length > 0) throw new ToolError(refused.join('\n'));
		const target = sendTarget(request, { provider, folder: null, pathVars: placed.path, envVariables: vars }, vars);
		const host = await routedHost(request, target, toolStores.routes.matchers(), toolStores.routes.preview, toolStores.hosts);
		return { provider, endpoint, placed, request, host };
	}

	async call(name: string, args: Record<string, unknown>, detail: Record<string, unknown>): Promise<SendOutcome> {
		const { provider, endpoint, placed, request, host } = await this.#prepare(name, args);
		return this.links.send(request, provider, endpoint, placed.path, { ...detail, published: name, ...(host ? { host } : {}) });
	}

	/** The published branch of the tool dispatcher. */
	async dispatch(call: AgentCall, context: CallContext): Promise<unknown> {
		const name = call.name;
		if (!this.has(name)) throw new ToolError(`unknown tool: ${name}`);
		context.summary = this.summarize(name);
		const resolution = this.resolve(name)!;
		const reads = READ_METHODS.has(resolution.method.toUpperCase());
		const all = argsOf(call.args);
		const { [resolution.responseProperty]: shaping, ...args } = all;
		if (resolution.responseProperty in all && !isObject(shaping)) throw new ToolError(`"${resolution.responseProperty}" must be an object`);
		const shape = validateShape(isObject(shaping) ? shaping : {}, true);
		await precheckFilters(shapeFilters(shape), this.links.jq);
		const { host } = await this.#prepare(name, args);
		return requireApproval(
			call,
			context.summary,
			!reads,
			() =>
				serializeByClient(call.client, async () => {
					const detail = { client: call.client, tool: name, ...(call.agentSession ? { agentSession: call.agentSession.id } : {}) };
					const outcome = await this.call(name, args, detail);
					const sentPath = decodedPath(outcome.response?.sentRequest?.url);
					if (outcome.auth || sentPath) context.detail = { kind: 'send', as: reducedAuth(outcome.auth), ...(sentPath ? { sentPath } : {}) };
					if (outcome.error !== null || !outcome.response) throw new ToolError(outcome.error ?? 'the send gave no response');
					const response = outcome.response;
					lastAgentResponse.set({ ...response });
					if (typeof outcome.runId === 'number') runCache.put(outcome.runId, { ...response });
					const answer: Record<string, unknown> = {
						status: response.status,
						durationMs: response.duration_ms,
						runId: outcome.runId ?? null,
						...(await shapeBody(response.body ?? '', shape, this.links.jq, agentBodyCap()))
					};
					const tests = testsSummary(response.tests, shape.verbose);
					if (tests !== undefined) answer.tests = tests;
					if (shape.verbose) answer.headers = response.headers ?? {};
					return answer;
				}),
			{
				method: resolution.method,
				published: true,
				display: {
					action: 'call your API',
					method: resolution.method,
					target: resolution.path,
					fields: displayFields([
						['Tool', name, true],
						['Host', host, true],
						['Provider', resolution.providerName],
						['As', resolution.sender]
					])
				}
			}
		);
	}

	listTool(args: Record<string, unknown>): unknown {
		requireProject();
		const provider = str(args, 'provider');
		const listed = this.offered.filter(({ resolution: r }) => provider === undefined || r.providerId === provider || r.providerName === provider);
		const groups = new Map<string, { providerId: string; providerName: string; tools: Record<string, unknown>[] }>();
		for (const { tool, resolution: r } of listed) {
			const group = groups.get(r.providerId) ?? { providerId: r.providerId, providerName: r.providerName, tools: [] };
			group.tools.push({ name: tool.name, method: r.method, path: r.path, readOnly: tool.readOnly, exampleFromHistory: r.exampleFromHistory });
			groups.set(r.providerId, group);
		}
		const byUnits = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
		const providers = [...groups.values()]
			.sort((a, b) => byUnits(a.providerId, b.providerId))
			.map((g) => ({ ...g, tools: g.tools.sort((a, b) => byUnits(a.name as string, b.name as string)) }));
		return {
			providers,
			total: listed.length,
			...(this.rejected.length > 0 ? { refused: this.rejected.map((r) => ({ name: r.name, reason: r.reason })) } : {})
		};
	}
}

export const publishedTools = new PublishedToolsStore();

export const publishedToolBodies: Record<string, ToolBody> = {
	list_published_tools: (call) => publishedTools.listTool(argsOf(call.args))
};
