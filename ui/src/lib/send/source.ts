// Where a send went, as the run history records it.
import type { RouteBinding } from './types';

/** The cloud tunnel service's domain and its local-development counterpart. */
export const TUNNEL_DOMAINS = ['tunnel.morvane.dev', 'tunnel.morvane.localhost'];

export type RunSource = 'gateway' | 'tunnel' | 'direct' | 'unknown';

export function classifySource(url: string, routeMatcher: string | null | undefined): RunSource {
	if (routeMatcher) return 'gateway';
	let host: string;
	try {
		host = new URL(url).hostname.toLowerCase();
	} catch {
		return 'unknown';
	}
	return TUNNEL_DOMAINS.some((d) => host === d || host.endsWith(`.${d}`)) ? 'tunnel' : 'direct';
}

function headerNumber(headers: Record<string, string>, name: string): number | null {
	const entry = Object.entries(headers).find(([k]) => k.toLowerCase() === name);
	if (!entry || entry[1].trim() === '') return null;
	const n = Number(entry[1]);
	return Number.isFinite(n) ? n : null;
}

/** The gateway's share of a gateway send's time, read from the gateway's own timing headers. */
export function gatewayDetail(
	binding: RouteBinding | null,
	response: { headers: Record<string, string>; duration_ms: number }
): Record<string, unknown> {
	const headers = response.headers ?? {};
	if (binding?.kind === 'kong') {
		const upstream = headerNumber(headers, 'x-kong-upstream-latency');
		const proxy = headerNumber(headers, 'x-kong-proxy-latency');
		if (upstream !== null && proxy !== null) return { backendMs: upstream, gatewayMs: proxy, header: 'kong' };
	} else if (binding?.kind === 'envoy') {
		const upstream = headerNumber(headers, 'x-envoy-upstream-service-time');
		if (upstream !== null)
			return { backendMs: upstream, gatewayMs: Math.max(response.duration_ms - upstream, 0), header: 'envoy' };
	}
	return { totalOnly: true };
}
