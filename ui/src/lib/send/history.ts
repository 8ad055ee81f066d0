// The run-history rows of the send road: one per dispatched send, one per pre-run chain request node.
import type { RunDetails, RunResponse } from '$lib/history/runs';
import type { StreamDrop } from '$lib/history/runFilter';
import { classifySource, gatewayDetail } from './source';
import type { PreparedSend } from './prepare';
import type { SendResponse } from './types';

export interface HistoryRow {
	name: string;
	method: string;
	url: string;
	response: RunResponse | null;
	details: RunDetails;
}

export type HistoryProtocol = 'http' | 'grpc' | 'graphql' | 'mcp';

export const historyProtocol = (protocol: string | undefined): HistoryProtocol =>
	protocol === 'grpc' || protocol === 'graphql' || protocol === 'mcp' ? protocol : 'http';

/** Source and source detail of a send, unless the caller records its own; the provider whose secrets the row must not keep. */
export function buildHistoryMeta(
	protocol: HistoryProtocol,
	dispatchedUrl: string,
	response: SendResponse | null,
	p: Pick<PreparedSend, 'route' | 'requestJson' | 'args'>,
	given?: { source: string; sourceDetail?: unknown }
): RunDetails {
	const { route, requestJson, args } = p;
	const details: RunDetails = { protocol, requestJson };
	if (args.authProvider) details.provider = { providerName: args.authProvider, workspaceDir: args.workspaceDir ?? null, projectId: args.projectId ?? null };
	if (given) {
		details.source = given.source;
		if (given.sourceDetail !== undefined) details.sourceDetail = given.sourceDetail;
		return details;
	}
	details.source = classifySource(dispatchedUrl, route?.matcher ?? null);
	if (details.source === 'gateway' && response) details.sourceDetail = gatewayDetail(route, response);
	return details;
}

/** Marks a streamed send's row with what the page let go of it, so the row does not pass the kept tail off as the whole. */
export function noteStreamDrop(details: RunDetails, kept: { droppedEvents: number; droppedBytes: number; events: unknown[] }): void {
	if (kept.droppedEvents === 0 && kept.droppedBytes === 0) return;
	const own = details.sourceDetail && typeof details.sourceDetail === 'object' ? (details.sourceDetail as Record<string, unknown>) : {};
	const streamDropped: StreamDrop = { events: kept.droppedEvents, bytes: kept.droppedBytes, kept: kept.events.length };
	details.sourceDetail = { ...own, streamDropped };
}

/** The history rows of a pre-run chain's request nodes that were sent. */
export function chainNodeRuns(chain: string, nodes: Record<string, unknown>[], client?: string, nameOf: (nodeId: string) => string = (id) => id): HistoryRow[] {
	const rows: HistoryRow[] = [];
	for (const node of nodes) {
		if (node.kind !== 'request' || node.skipped === true) continue;
		const status = typeof node.status === 'number' ? node.status : null;
		const error = typeof node.error === 'string' ? node.error : null;
		if (status === null && error === null) continue;
		const id = String(node.nodeId ?? '');
		const sent = (node.sentRequest ?? null) as { method?: string; url?: string } | null;
		const sourceDetail: Record<string, unknown> = { chain, node: id };
		if (client) sourceDetail.client = client;
		const details: RunDetails = { protocol: 'http', source: 'chain', sourceDetail };
		if (status === null) details.error = error;
		rows.push({
			name: `${chain} · ${nameOf(id)}`,
			method: sent?.method ?? '',
			url: sent?.url ?? nameOf(id),
			response:
				status === null
					? null
					: { status, body: typeof node.body === 'string' ? node.body : '', duration_ms: typeof node.durationMs === 'number' ? node.durationMs : 0 },
			details
		});
	}
	return rows;
}
