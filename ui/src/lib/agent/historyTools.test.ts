import { describe, expect, it } from 'vitest';
import type { RunRow } from '$lib/history/runs';
import { runSummary } from './historyTools';

// Only what the labels read; the rest of a row does not change them.
const row = (over: Partial<RunRow>) => ({ id: 1, ts: 0, name: 'r', method: 'GET', url: 'http://a/x', protocol: 'http', source: null, source_detail: null, ...over }) as RunRow;

describe('get_history rows', () => {
	it.each<[string, Partial<RunRow>, string, string]>([
		['an HTTP send by the user', { method: 'POST' }, 'POST', 'you'],
		['a gRPC call, stored as GET', { protocol: 'grpc', source: 'unknown' }, 'GRPC', 'you'],
		['a WebSocket session', { protocol: 'websocket' }, 'WS', 'you'],
		['an agent send', { source: 'mcp', source_detail: '{"client":"claude-code"}' }, 'GET', 'mcp'],
		['a chain step', { source: 'chain', source_detail: '{"chain":"Flow"}' }, 'GET', 'chain']
	])('label %s as the History view does', (_, over, method, source) => {
		const summary = runSummary(row(over));
		expect([summary.method, summary.source]).toEqual([method, source]);
	});
});
