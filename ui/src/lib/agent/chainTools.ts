// The chain tools: list, read, run and save the project's chains, each checked first.
import { ChainRunFailure, runChain, type ChainOutcome } from '$lib/ipc/commands';
import { chains, chainSlug } from '$lib/chains/chains.svelte';
import { findRequest, lintChain, type DocumentedField, type Finding } from '$lib/chains/lint';
import { nodeName } from '$lib/chains/layout';
import type { Chain, ChainNode } from '$lib/chains/model';
import { environments } from '$lib/env/environments.svelte';
import { historyDb } from '$lib/history/db';
import { recordChainRun, type ChainNodeResult } from '$lib/history/runs';
import { apiProviders } from '$lib/providers/apiProviders';
import type { FieldDoc, ResolvedEndpoint } from '$lib/providers/endpoints';
import { resolveAuthRef } from '$lib/send/prepare';
import type { Request } from '$lib/tabs/request';
import { plainEntries } from '$lib/json/ownKeys';
import { requireApproval } from './approvals.svelte';
import { bodyFiles, bodyFilesField, credentialRouteRefusals, routeMatcherRefusal } from './common';
import { ToolError, argsOf, errorMessage, isObject, missing, str } from './errors';
import { serializeByClient } from './limits';
import { displayFields } from './policy';
import { credentialHostRefusal, knownHosts, overrideRefusals, requestsByCollection, requireProject, stableHash, urlPath } from './lookups';
import { askCredentials, maskedSnapshots, toolStores } from './stores';
import type { AgentCall, CallContext, ToolBody } from './types';

// ---------------------------------------------------------------- the agent chain check

export interface CheckInputs {
	requests: Record<string, Request[]>;
	envNames: string[];
	endpoints: ResolvedEndpoint[];
}

const segments = (url: string) => urlPath(url).split('/').filter(Boolean);
const isVariableSegment = (s: string) => /^\{\{[^{}]*\}\}$/.test(s);

/** The spec endpoint a request is most likely a call of, or null. */
export function endpointOfRequest(request: Request, endpoints: readonly ResolvedEndpoint[]): ResolvedEndpoint | null {
	if (request.protocol === 'grpc') return null;
	const http = endpoints.filter((e) => e.request.protocol !== 'grpc');
	const exact = http.find((e) => e.request.method === request.method && e.request.url === request.url);
	if (exact) return exact;
	const mine = segments(request.url);
	const method = (request.method ?? '').toUpperCase();
	return (
		http.find((e) => {
			if ((e.request.method ?? '').toUpperCase() !== method) return false;
			const theirs = segments(e.request.url);
			return theirs.length === mine.length && theirs.every((s, i) => isVariableSegment(s) || s === mine[i]);
		}) ?? null
	);
}

const documented = (fields: FieldDoc[] | undefined): DocumentedField[] =>
	(fields ?? []).map((f) => ({ name: f.name, type: f.schemaType, ...(f.children ? { children: documented(f.children) } : {}) }));

/** The documented fields of an endpoint's first successful response that has any. */
export function successFields(endpoint: ResolvedEndpoint): DocumentedField[] | null {
	const response = (endpoint.responses ?? []).find((r) => /^(2\d\d|2xx)$/i.test(r.status) && (r.fields?.length ?? 0) > 0);
	return response ? documented(response.fields) : null;
}

/** The static check every agent chain passes: strict variables, requests, documented extraction paths. */
export function agentChainCheck(chain: Chain, inputs: CheckInputs, extraNames: string[] = [], mapped: Map<string, ResolvedEndpoint> = new Map()): Finding[] {
	const endpointOf = new Map(mapped);
	for (const node of chain.nodes) {
		if (node.type !== 'request' || endpointOf.has(node.id)) continue;
		const found = findRequest(node, inputs.requests);
		if ('problem' in found) continue;
		const endpoint = endpointOfRequest(found.request, inputs.endpoints);
		if (endpoint) endpointOf.set(node.id, endpoint);
	}
	return lintChain({
		chain,
		requests: inputs.requests,
		envNames: [...inputs.envNames, ...extraNames],
		strictVariables: true,
		endpointFields: (node) => {
			const endpoint = endpointOf.get(node.id);
			return endpoint ? successFields(endpoint) : null;
		}
	});
}

/** One issue as the agent reads it. */
export const issueLine = (f: Finding) => `${f.code}: ${f.message}${f.nodeId ? ` (${f.nodeId})` : ''}`;

export function refuseOnErrors(name: string, findings: Finding[], suffix: string): void {
	const errors = findings.filter((f) => f.level === 'error');
	if (errors.length === 0) return;
	const head = `chain "${name}" has ${errors.length} validation error${errors.length === 1 ? '' : 's'} — ${suffix}:`;
	throw new ToolError([head, ...errors.map(issueLine)].join('\n'));
}

/** The check's inputs from the open project. */
export async function liveCheckInputs(): Promise<CheckInputs> {
	return {
		requests: await requestsByCollection(),
		envNames: Object.keys(environments.activeVariables),
		endpoints: apiProviders.providers.flatMap((p) => p.endpoints)
	};
}

// ---------------------------------------------------------------- save_chain's reading and guards

export const AGENT_NODE_TYPES = [
	'request', 'input', 'environment', 'math', 'transform', 'generator', 'set', 'aggregate', 'condition', 'router', 'loop',
	'merge', 'split', 'delay', 'script', 'assert'
] as const;

/** The chain as an agent gave it, made whole, or the first fault. */
export function normaliseAgentChain(value: Record<string, unknown>): Chain {
	const name = typeof value.name === 'string' ? value.name.trim() : '';
	if (name === '') throw new ToolError('chain.name is required');
	if (!Array.isArray(value.nodes)) throw new ToolError('chain.nodes must be an array of nodes');
	const edgesIn = value.edges === undefined ? [] : value.edges;
	if (!Array.isArray(edgesIn)) throw new ToolError('chain.edges must be an array of edges');
	const seen = new Set<string>();
	const nodes = value.nodes.map((raw, i) => {
		if (!isObject(raw)) throw new ToolError(`chain.nodes[${i}] must be an object`);
		const id = raw.id;
		if (typeof id !== 'string' || id === '') throw new ToolError(`chain.nodes[${i}].id is required`);
		const type = raw.type;
		if (typeof type !== 'string' || !(AGENT_NODE_TYPES as readonly string[]).includes(type)) {
			throw new ToolError(`chain.nodes[${i}] ("${id}") has unknown type "${String(type)}" — one of ${AGENT_NODE_TYPES.join(', ')}`);
		}
		const node = { ...raw } as unknown as ChainNode;
		const p = raw.position;
		if (!isObject(p) || typeof p.x !== 'number' || typeof p.y !== 'number') node.position = { x: 40 + 260 * i, y: 80 };
		if (seen.has(id)) throw new ToolError(`duplicate node id "${id}"`);
		seen.add(id);
		return node;
	});
	const edges = edgesIn.map((raw, i) => {
		if (!isObject(raw)) throw new ToolError(`chain.edges[${i}] must be an object`);
		if (typeof raw.source !== 'string' || typeof raw.target !== 'string') throw new ToolError(`chain.edges[${i}] needs string source + target`);
		const edge = { ...raw } as Chain['edges'][number];
		if (typeof raw.id !== 'string' || raw.id === '') edge.id = `e${i + 1}`;
		return edge;
	});
	const version = typeof value.formatVersion === 'number' && Number.isFinite(value.formatVersion) ? value.formatVersion : 3;
	return { formatVersion: version, name, nodes, edges };
}

const blank = (v: unknown) => typeof v !== 'string' || v.trim() === '';

const inlineRequestOf = (node: ChainNode) =>
	node.type === 'request' ? (node.request?.inline as (Request & { scripts?: { pre?: unknown; post?: unknown } }) | undefined) : undefined;

/** What in a chain's inline requests would route a stored secret, for a chain an agent runs. */
export const chainRouteRefusals = (chain: Chain): string[] =>
	chain.nodes.flatMap((node) => credentialRouteRefusals(inlineRequestOf(node), `node "${node.id}" request.`));

/** The refusals that stop an agent's chain whatever the user's approval mode. */
export async function agentGuards(chain: Chain, hosts: ReadonlySet<string>, vars: Record<string, string>, folder: string | null = null): Promise<string[]> {
	const refusals: string[] = [];
	// Every node's host in one read of the native URL reader.
	const nodeHosts = await toolStores.hosts(chain.nodes.map((node) => inlineRequestOf(node)?.url ?? ''), vars);
	for (const [index, node] of chain.nodes.entries()) {
		if (node.type === 'script') {
			refusals.push(
				`refused: script node "${node.id}" is not accepted from an agent — chain scripts can read the project's secrets. Ask the user to add it in the Chains view.`
			);
			continue;
		}
		const inline = inlineRequestOf(node);
		if (!inline) continue;
		if (!blank(inline.scripts?.pre) || !blank(inline.scripts?.post)) {
			refusals.push(
				`refused: node "${node.id}" request.scripts is not accepted from an agent — hooks run with the project's secrets in reach. Ask the user to add the hook in the Scripts tab.`
			);
		}
		refusals.push(...credentialRouteRefusals(inline, `node "${node.id}" request.`), ...routeMatcherRefusal(inline, `node "${node.id}" request.`));
		try {
			bodyFiles(inline.body, folder, `node "${node.id}" request.body`);
		} catch (error) {
			refusals.push(errorMessage(error));
		}
		const refusal = credentialHostRefusal(resolveAuthRef(inline, null, null), nodeHosts[index] ?? null, hosts, ` (node "${node.id}")`);
		if (refusal) refusals.push(refusal);
	}
	return refusals;
}

// ---------------------------------------------------------------- run_chain's report

interface Failure {
	nodeId?: string;
	kind?: string;
	region?: string;
	message?: string;
	handled?: boolean;
}

interface RunResult {
	status?: string;
	nodes?: (ChainNodeResult & { region?: string; iteration?: number })[];
	variables?: Record<string, string>;
	failures?: Failure[];
}

// A credential name over a value this short holds a placeholder or a flag, not a credential.
const SHORTEST_NAMED_SECRET = 8;

/** The run's final variables an agent may see, by one question to the native credential rule. */
export async function maskOutputs(variables: Record<string, unknown>, given: Record<string, string>[]): Promise<Record<string, unknown>> {
	const values = given.flatMap((g) => Object.values(g)).filter((v) => v.length >= 4);
	const shown = plainEntries(variables)
		.filter(([name, value]) => !given.some((g) => Object.hasOwn(g, name) && g[name] === value))
		.map(([name, value]) => [name, value, typeof value === 'string' ? value : JSON.stringify(value) ?? ''] as const);
	const reading = await askCredentials(
		shown.map(([, , text]) => text),
		shown.map(([name]) => name)
	);
	const out: Record<string, unknown> = {};
	for (const [name, value, text] of shown) {
		const secret = values.includes(text) || reading.holds(text) || (reading.names.has(name) && text.length >= SHORTEST_NAMED_SECRET);
		out[name] = secret ? '«masked»' : value;
	}
	return out;
}

function reportNodes(nodes: RunResult['nodes']) {
	return (nodes ?? []).map((n) => ({
		id: n.id ?? (n as { nodeId?: string }).nodeId,
		kind: n.kind,
		status: n.skipped ? 'skipped' : n.error ? 'error' : 'done',
		httpStatus: typeof n.status === 'number' ? n.status : null,
		durationMs: n.durationMs ?? 0,
		...(n.region === 'teardown' ? { region: 'teardown' } : {}),
		...(n.iteration != null ? { iteration: n.iteration } : {}),
		...(n.error ? { error: n.error } : {})
	}));
}

const reportFailures = (failures: Failure[]) =>
	failures.map((f) => ({ node: f.nodeId, kind: f.kind, message: f.message, region: f.region, handled: f.handled }));

function failureText(result: RunResult): string {
	const failures = result.failures ?? [];
	if (failures.length === 0) return result.status === 'timedOut' ? 'Chain timed out.' : 'Chain reported a failure.';
	const first = failures[0]!;
	const more = failures.length > 1 ? ` (+${failures.length - 1} more)` : '';
	return `${first.nodeId}${first.region === 'teardown' ? ' (teardown)' : ''}: ${first.message}${more}`;
}

const blamed = (failures: Failure[]) => (failures.find((f) => !f.handled) ?? failures[0])?.nodeId;

/** Builds the report of one answered run; its outputs as the native credential rule lets an agent see them. */
export async function runReport(answer: RunResult, given: Record<string, string>[], stopped?: { error: string; failedNode: string | null }) {
	const failures = answer.failures ?? [];
	const status = answer.status ?? 'failed';
	const report: Record<string, unknown> = { ok: !stopped && status === 'passed', status };
	if (stopped) {
		report.error = stopped.error;
		report.stopped = true;
		const node = stopped.failedNode ?? blamed(failures);
		if (node) report.failedNode = node;
	} else if (status !== 'passed') {
		report.error = failureText(answer);
		const node = blamed(failures);
		if (node) report.failedNode = node;
	}
	if (failures.length > 0) report.failures = reportFailures(failures);
	report.nodes = reportNodes(answer.nodes);
	report.outputs = await maskOutputs(answer.variables ?? {}, given);
	return report;
}

// ---------------------------------------------------------------- the bodies

function runInputs(value: unknown): Record<string, string> {
	if (!isObject(value)) return {};
	const out: Record<string, string> = {};
	for (const [k, v] of plainEntries(value)) {
		if (typeof v === 'string') out[k] = v;
		else if ((typeof v === 'number' && Number.isFinite(v)) || typeof v === 'boolean') out[k] = String(v);
	}
	return out;
}

function chainByName(name: string): Chain {
	const chain = chains.find(name);
	if (!chain) throw new ToolError(`unknown chain: ${name}`);
	return chain;
}

const INPUTS_ONLY = "inputs fill the chain's own inputs only";

/** Every URL a chain's request nodes send to: inline ones and the saved requests they name. */
function chainUrls(chain: Chain, requests: Record<string, Request[]>): string[] {
	const urls: string[] = [];
	for (const node of chain.nodes) {
		if (node.type !== 'request') continue;
		const inline = inlineRequestOf(node);
		if (inline) urls.push(inline.url ?? '');
		else for (const list of Object.values(requests)) for (const r of list) if (r.name === node.request?.name) urls.push(r.url);
	}
	return urls;
}

const snapshot = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

async function runChainTool(call: AgentCall, context: CallContext): Promise<unknown> {
	const project = requireProject();
	const args = argsOf(call.args);
	const name = str(args, 'name');
	if (name === undefined) throw missing('name');
	const chain = snapshot(chainByName(name));
	const inputs = runInputs(args.inputs);
	const sessionEnv = call.agentSession?.defaults?.environment;
	const envChoice = typeof sessionEnv === 'string' ? environments.options.find((o) => o.name === sessionEnv) : undefined;
	const checkInputs = await liveCheckInputs();
	const routes = [
		...chainRouteRefusals(chain),
		...(await overrideRefusals(Object.keys(inputs), chainUrls(chain, checkInputs.requests), envChoice?.variables ?? environments.activeVariables, 'inputs', INPUTS_ONLY))
	];
	if (routes.length > 0) throw new ToolError(['not run:', ...routes].join('\n'));
	refuseOnErrors(chain.name, agentChainCheck(chain, checkInputs, Object.keys(inputs)), 'not run');
	context.summary = chain.name;
	const steps = chain.nodes.length;
	const gateOptions = {
		display: { action: 'run a chain', target: chain.name, fields: [{ label: 'Steps', value: String(steps) }] },
		...(envChoice ? { environment: envChoice.name } : {})
	};
	const report = await requireApproval(
		call,
		`run chain "${chain.name}" (${steps} nodes)`,
		true,
		() =>
			serializeByClient(call.client, async () => {
				const env = { ...(envChoice?.variables ?? environments.activeVariables) };
				const variables = { ...env, ...inputs };
				const given = [env, inputs];
				const started = Date.now();
				const sourceDetail = { client: call.client, tool: call.name, ...(call.agentSession ? { agentSession: call.agentSession.id } : {}) };
				const record = (nodes: ChainNodeResult[], error: string | null) =>
					void recordChainRun(historyDb, chain.name, Date.now() - started, nodes.map((n) => ({ ...n, label: n.label ?? nodeName(chain, n.id) })), error, { source: 'mcp', sourceDetail, client: call.client }).catch(() => {});
				try {
					const answer = await runChain<RunResult>(
						{ chain, envVariables: variables, workspaceDir: project.folder, projectId: project.id, onlyTarget: false },
						() => {}
					);
					record(answer.nodes ?? [], null);
					return await runReport(answer, given);
				} catch (failure) {
					if (failure instanceof ChainRunFailure) {
						const outcome = failure.outcome as ChainOutcome & RunResult;
						record((outcome.nodes ?? []) as ChainNodeResult[], failure.message);
						return await runReport(outcome, given, { error: failure.message, failedNode: failure.failedNode });
					}
					record([], errorMessage(failure));
					throw new ToolError(errorMessage(failure));
				}
			}),
		gateOptions
	);
	const failures = (report.failures as unknown[] | undefined) ?? [];
	context.detail = {
		kind: 'run_chain',
		ok: report.ok,
		status: typeof report.status === 'string' ? report.status : null,
		failedNode: typeof report.failedNode === 'string' ? report.failedNode : null,
		failures: failures.length > 0 ? failures.map((f) => JSON.stringify(f)) : typeof report.error === 'string' ? [report.error] : [],
		nodes: (report.nodes as unknown[]).length
	};
	return report;
}

async function saveChainTool(call: AgentCall, context: CallContext): Promise<unknown> {
	const project = requireProject();
	if (project.folder === null) throw new ToolError('the project has no folder — chains are saved as files in it');
	const args = argsOf(call.args);
	if (!isObject(args.chain)) throw missing('chain');
	const chain = normaliseAgentChain(args.chain);
	const vars = environments.activeVariables;
	const refusals = await agentGuards(chain, await knownHosts(vars), vars, project.folder);
	if (refusals.length > 0) throw new ToolError(['nothing was written:', ...refusals].join('\n'));
	const existing = chains.find(chain.name);
	if (existing && args.overwrite !== true) throw new ToolError(`chain "${chain.name}" already exists — pass overwrite: true to replace it`);
	const findings = agentChainCheck(chain, await liveCheckInputs());
	refuseOnErrors(chain.name, findings, 'nothing was written');
	const warnings = findings.filter((f) => f.level !== 'error').map(issueLine);

	const steps = chain.nodes.filter((n) => n.type !== 'split' && n.type !== 'merge').length;
	const files = chain.nodes.flatMap((n) => (n.type === 'request' && n.request?.inline ? bodyFiles(n.request.inline.body, project.folder, 'body') : []));
	context.summary = chain.name;
	const file = `.morvane/chains/${chainSlug(chain.name)}.yaml`;
	return requireApproval(
		call,
		`save chain "${chain.name}" (${steps} step${steps === 1 ? '' : 's'})`,
		false,
		async () => {
			const before = existing ? snapshot(existing) : null;
			try {
				await chains.save(snapshot(chain));
			} catch (failure) {
				throw new ToolError(errorMessage(failure));
			}
			const [beforeMasked, afterMasked] = await maskedSnapshots(before, chain);
			context.detail = {
				kind: 'save_chain',
				file,
				name: chain.name,
				before: beforeMasked,
				after: afterMasked,
				mode: before ? 'replaced' : 'created',
				afterHash: stableHash(chain),
				beforeRestorable: before !== null && stableHash(beforeMasked) === stableHash(before)
			};
			return { file, name: chain.name, warnings };
		},
		{
			display: {
				action: existing ? 'replace a chain' : 'save a chain',
				target: chain.name,
				fields: displayFields([['Steps', String(steps)], bodyFilesField(files)])
			}
		}
	);
}

export const chainTools: Record<string, ToolBody> = {
	list_chains: () => {
		requireProject();
		return { chains: chains.chains.map((c) => ({ name: c.name, nodeCount: c.nodes.length })) };
	},
	get_chain: async (call) => {
		requireProject();
		const name = str(argsOf(call.args), 'name');
		if (name === undefined) throw missing('name');
		const [chain] = await maskedSnapshots(chainByName(name));
		return { chain };
	},
	run_chain: runChainTool,
	save_chain: saveChainTool
};
