// The spec change and drift tools: what changed in each API, and where live responses left the spec.
import { chains } from '$lib/chains/chains.svelte';
import type { Chain } from '$lib/chains/model';
import { historyDb } from '$lib/history/db';
import { dismissFinding, openFindings } from '$lib/history/agent';
import type { DriftRow } from '$lib/drift/drift.svelte';
import { changesBetween, type LoggedChange } from '$lib/history/specs';
import { apiProviders } from '$lib/providers/apiProviders';
import { endpointKey, endpointTitle, type ResolvedEndpoint } from '$lib/providers/endpoints';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import { cutNotice, type ClassifiedChange } from '$lib/providers/specChanges';
import { endpointOverlays } from '$lib/send/overlays';
import type { Request } from '$lib/tabs/request';
import { requireApproval } from './approvals.svelte';
import { ToolError, argsOf, clamped, num, str, text } from './errors';
import { requireProject, savedRequests, urlPath, type SavedRequest } from './lookups';
import type { AgentCall, CallContext, ToolBody } from './types';

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
const pathShown = (e: ResolvedEndpoint) => (e.request.protocol === 'grpc' ? `${String(e.request.grpc?.service ?? '')}/${String(e.request.grpc?.method ?? '')}` : urlPath(e.request.url));
const compareLocale = (a: string, b: string) => a.localeCompare(b);

// ---------------------------------------------------------------- the breaking-change join

export interface JoinProvider {
	id: string;
	name: string;
	endpoints: ResolvedEndpoint[];
	changes: ClassifiedChange[] | null;
	/** The diff's lines for operations a cut projection kept from being compared in full. */
	cut?: readonly string[];
	overlaid: ReadonlySet<string>;
}

export interface BreakingRow {
	provider: string;
	operation: string;
	endpointId: string | null;
	changes: Omit<ClassifiedChange, 'operation'>[];
	impact: { savedRequests: { name: string; collection: string }[]; chains: { chain: string; node: string }[]; overlay: boolean; total: number };
	/** Set when the operation's projection was cut: what the changes may leave out. */
	cut?: string;
}

const sameCall = (a: Pick<Request, 'method' | 'url'>, e: ResolvedEndpoint) => a.method === e.request.method && a.url === e.request.url;

/** Which endpoint a classified operation names: its key, or its "METHOD path" form. */
function endpointOfOperation(provider: JoinProvider, operation: string): ResolvedEndpoint | null {
	return (
		provider.endpoints.find((e) => endpointKey(e) === operation) ??
		provider.endpoints.find((e) => `${e.request.method} ${e.path}` === operation || `${e.request.method} ${pathShown(e)}` === operation) ??
		null
	);
}

function cutOf(provider: JoinProvider, operation: string): { cut?: string } {
	const line = provider.cut?.find((l) => l.startsWith(`${operation}: `));
	return line ? { cut: line } : {};
}

export function breakingJoin(providers: readonly JoinProvider[], saved: readonly Pick<SavedRequest, 'collectionName' | 'req'>[], chainList: readonly Chain[]): BreakingRow[] {
	const rows: (BreakingRow & { providerName: string; breakingCount: number })[] = [];
	for (const provider of providers) {
		const byOperation = new Map<string, ClassifiedChange[]>();
		for (const change of provider.changes ?? []) byOperation.set(change.operation, [...(byOperation.get(change.operation) ?? []), change]);
		for (const [operation, changes] of byOperation) {
			const endpoint = endpointOfOperation(provider, operation);
			const requests = endpoint ? saved.filter((s) => sameCall(s.req, endpoint)).map((s) => ({ name: s.req.name, collection: s.collectionName })) : [];
			const nodes = endpoint
				? chainList.flatMap((c) =>
						c.nodes.filter((n) => n.type === 'request' && n.request?.inline && sameCall(n.request.inline, endpoint)).map((n) => ({ chain: c.name, node: n.id }))
					)
				: [];
			const overlay = endpoint ? provider.overlaid.has(endpointKey(endpoint)) : false;
			const total = requests.length + nodes.length + (overlay ? 1 : 0);
			const breakingCount = changes.filter((c) => c.breaking).length;
			if (breakingCount === 0 && total === 0) continue;
			const sorted = [...changes].sort((a, b) => Number(b.breaking) - Number(a.breaking) || (a.rule < b.rule ? -1 : a.rule > b.rule ? 1 : 0));
			rows.push({
				provider: provider.id,
				providerName: provider.name,
				operation,
				endpointId: endpoint ? `${provider.id}:${endpointKey(endpoint)}` : null,
				changes: sorted.map((c) => ({ rule: c.rule, breaking: c.breaking, target: c.target, ...(c.field ? { field: c.field } : {}), detail: c.detail })),
				impact: { savedRequests: requests, chains: nodes, overlay, total },
				...cutOf(provider, operation),
				breakingCount
			});
		}
	}
	rows.sort(
		(a, b) =>
			b.impact.total - a.impact.total ||
			b.breakingCount - a.breakingCount ||
			compareLocale(a.providerName, b.providerName) ||
			compareLocale(a.operation, b.operation)
	);
	return rows.map(({ providerName: _n, breakingCount: _b, ...row }) => row);
}

function joinProviders(): JoinProvider[] {
	return apiProviders.providers.map((p) => ({
		id: p.id,
		name: p.name,
		endpoints: p.endpoints,
		changes: p.schemaDiff?.changes ?? null,
		cut: p.schemaDiff?.cut ?? [],
		overlaid: new Set(p.endpoints.map(endpointKey).filter((key) => endpointOverlays.overlayFor(p.id, key) !== undefined))
	}));
}

// ---------------------------------------------------------------- bodies

async function getSpecChanges(): Promise<unknown> {
	requireProject();
	const changes = apiProviders.providers.flatMap((p) =>
		p.changes.map((c) => ({
			provider: p.id,
			id: c.id,
			kind: c.kind,
			method: c.endpoint?.request.method ?? c.before?.method ?? '',
			path: c.endpoint ? pathShown(c.endpoint) : (c.before?.path ?? ''),
			summary: c.endpoint ? endpointTitle(c.endpoint) : (c.before?.title ?? ''),
			details: c.kind === 'modified' ? c.details : []
		}))
	);
	const breaking = breakingJoin(joinProviders(), await savedRequests().catch(() => []), chains.chains);
	const cut = apiProviders.providers.flatMap((p) => {
		const notice = cutNotice(p.schemaDiff?.cut ?? []);
		return notice ? [{ provider: p.id, notice, operations: p.schemaDiff?.cut?.length ?? 0 }] : [];
	});
	return { changes, breaking, classified: apiProviders.providers.filter((p) => p.schemaDiff !== null).length, ...(cut.length > 0 ? { cut } : {}) };
}

const INVALID_SINCE = 'invalid "since" — use milliseconds since the epoch or an ISO-8601 timestamp';

export function readSince(value: unknown): number {
	if (value === undefined || value === null || value === '') return 0;
	if (typeof value === 'number') {
		if (!Number.isFinite(value) || value < 0) throw new ToolError(INVALID_SINCE);
		return Math.trunc(value);
	}
	if (typeof value === 'string') {
		const t = value.trim();
		if (/^\d+$/.test(t)) return Number(t);
		const at = Date.parse(t);
		if (t === '' || Number.isNaN(at)) throw new ToolError(INVALID_SINCE);
		return at;
	}
	throw new ToolError(INVALID_SINCE);
}

function findProviderLoose(arg: string): ApiProvider | undefined {
	return apiProviders.providers.find((p) => p.id === arg) ?? apiProviders.providers.find((p) => p.name === arg);
}

async function getSpecChangeLog(args: Record<string, unknown>): Promise<unknown> {
	requireProject();
	const wanted = text(args, 'provider');
	let providerId: string | null = null;
	if (wanted !== undefined) {
		const provider = findProviderLoose(wanted);
		if (!provider) throw new ToolError(`unknown provider: ${wanted} — see get_project_summary`);
		providerId = provider.id;
	}
	const since = readSince(args.since);
	const limit = clamped(args, 'limit', 50, 1, 500);
	let window: LoggedChange[];
	try {
		window = await changesBetween(historyDb, providerId, since, Date.now());
	} catch {
		window = [];
	}
	const reviewOf = (id: string) => apiProviders.get(id)?.reviewedAt ?? null;
	const isNew = (c: LoggedChange) => {
		const review = reviewOf(c.providerId);
		return review === null || c.detectedAt > review;
	};
	const newest = [...window].sort((a, b) => b.detectedAt - a.detectedAt || b.id - a.id);
	const changes = newest.slice(0, limit).map((c) => ({
		id: c.id,
		provider: c.providerId,
		providerName: apiProviders.get(c.providerId)?.name ?? c.providerId,
		detectedAt: new Date(c.detectedAt).toISOString(),
		endpointId: `${c.providerId}:${c.endpointId}`,
		kind: c.kind,
		method: c.method ?? '',
		path: c.path ?? '',
		summary: c.summary ?? c.title ?? '',
		...(c.rule ? { rule: c.rule } : {}),
		...(Array.isArray(c.details) && c.details.length > 0 ? { details: c.details } : {}),
		new_since_review: isNew(c)
	}));
	const fresh = window.filter(isNew).length;
	return { changes, total: window.length, new_since_review: fresh, nextSince: newest.length > 0 ? newest[0]!.detectedAt + 1 : null };
}


async function getDrift(args: Record<string, unknown>): Promise<unknown> {
	requireProject();
	const provider = str(args, 'provider');
	const kind = str(args, 'kind');
	const limit = clamped(args, 'limit', 50, 1, 500);
	const filtered = provider !== undefined || kind !== undefined;
	const rows = (await openFindings(historyDb, filtered ? Math.max(4 * limit, 200) : limit)) as unknown as DriftRow[];
	const kept = rows.filter((r) => (provider === undefined || r.provider_id === provider || r.provider_name === provider) && (kind === undefined || r.kind === kind));
	const findings = kept.slice(0, limit).map((r) => ({
		id: r.id,
		at: new Date(r.ts).toISOString(),
		provider: r.provider_id,
		providerName: r.provider_name,
		method: r.method,
		path: r.path,
		status: r.status,
		kind: r.kind,
		...(r.field_path ? { fieldPath: r.field_path } : {}),
		...(r.expected ? { expected: r.expected } : {}),
		...(r.actual ? { actual: r.actual } : {})
	}));
	return { findings, total: kept.length };
}

async function dismissDrift(call: AgentCall, context: CallContext): Promise<unknown> {
	requireProject();
	const args = argsOf(call.args);
	const id = num(args, 'id');
	if (id === undefined) throw new ToolError('missing required argument: id (from get_drift)');
	const rows = (await openFindings(historyDb, 2000)) as unknown as DriftRow[];
	const row = rows.find((r) => r.id === id);
	if (!row) throw new ToolError(`no open drift finding with id ${id} among the newest 2,000 — it may already be dismissed; call get_drift for current ids`);
	const label = `${row.method} ${row.path} · ${row.kind}${row.field_path ? ` at ${row.field_path}` : ''}`;
	context.summary = `dismissed drift #${id} · ${label}`;
	return requireApproval(
		call,
		`dismiss the drift finding ${label}`,
		false,
		async () => {
			await dismissFinding(historyDb, id);
			return { dismissed: id, finding: label };
		},
		{ display: { action: 'dismiss a drift finding', target: label, fields: [] } }
	);
}

async function acknowledgeSpecChanges(call: AgentCall, context: CallContext): Promise<unknown> {
	requireProject();
	const args = argsOf(call.args);
	const wanted = text(args, 'provider');
	if (wanted === undefined) throw new ToolError('missing required argument: provider');
	const all = apiProviders.providers;
	const provider = findProviderLoose(wanted);
	if (!provider) {
		throw new ToolError(
			all.length === 0 ? `unknown provider: ${wanted} — the project has none` : `unknown provider: ${wanted} — known: ${all.map((p) => p.id).join(', ')}`
		);
	}
	if (provider.changes.length === 0 && (provider.schemaDiff?.changes.length ?? 0) === 0) {
		throw new ToolError(`provider ${provider.id} has no pending spec changes to acknowledge`);
	}
	const pollId = provider.pollId;
	const n = provider.changes.length;
	context.summary = `marked ${plural(n, 'spec change')} seen · ${provider.name}`;
	return requireApproval(
		call,
		`mark ${plural(n, 'pending spec change')} of "${provider.name}" as seen`,
		false,
		async () => {
			await apiProviders.acknowledge(provider.id, pollId);
			return { provider: provider.id, acknowledged: n, stillPending: apiProviders.get(provider.id)?.changes.length ?? 0 };
		},
		{ display: { action: 'mark spec changes as seen', target: provider.name, fields: [{ label: 'Changes', value: String(n) }] } }
	);
}

export const specTools: Record<string, ToolBody> = {
	get_spec_changes: () => getSpecChanges(),
	get_spec_change_log: (call) => getSpecChangeLog(argsOf(call.args)),
	get_drift: (call) => getDrift(argsOf(call.args)),
	dismiss_drift: dismissDrift,
	acknowledge_spec_changes: acknowledgeSpecChanges
};
