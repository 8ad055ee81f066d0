// Where a send connects: its variables and route binding as the send road layers them, and the host
// that follows. The send itself and everything that checks or shows a send's host read this one place.
import type { Request } from '$lib/tabs/request';
import type { ApiProvider, RequestDefaults, RouteBinding } from './types';

const substitute = (text: string, vars: Record<string, string>) =>
	text.replace(/\{\{\s*([^{}]+?)\s*\}\}/g, (whole, name: string) => (Object.hasOwn(vars, name) ? vars[name]! : whole));

/**
 * The native side's URL reader: the host[:port] each URL, gRPC target or WebSocket URL connects to
 * once `vars` fill it, null where its authority keeps a placeholder or the reader refuses it.
 */
export type HostReader = (urls: string[], vars: Record<string, string>) => Promise<(string | null)[]>;

/**
 * The reader with its answers kept: a URL's host under the same variables is always the same, so
 * only URLs not asked before go to the native side. Bounded, so a long session never grows it.
 */
export function keptHosts(read: HostReader, room = 512): HostReader {
	const kept = new Map<string, string | null>();
	return async (urls, vars) => {
		const scope = JSON.stringify(vars);
		const keys = urls.map((url) => `${url}\u0000${scope}`);
		const asked = [...new Set(keys.filter((key) => !kept.has(key)))];
		if (asked.length > 0) {
			const answers = await read(
				asked.map((key) => key.slice(0, key.indexOf('\u0000'))),
				vars
			);
			if (kept.size + asked.length > room) kept.clear();
			asked.forEach((key, i) => kept.set(key, answers[i] ?? null));
		}
		return keys.map((key) => kept.get(key) ?? null);
	};
}

/** The one host of a URL under `vars`, as the native reader reads it. */
export const hostOf = async (read: HostReader, url: string, vars: Record<string, string>): Promise<string | null> =>
	(await read([url], vars))[0] ?? null;

/** The send's variables: folder, then environment, then the non-empty path variables. */
export function layerVariables(
	folder: Record<string, string> | undefined,
	env: Record<string, string>,
	pathVars: Record<string, string>
): Record<string, string> {
	const out = { ...folder, ...env };
	for (const [name, value] of Object.entries(pathVars)) if (value !== '') out[name] = value;
	return out;
}

/** The route binding a send uses: the request's own, else its provider's. */
export const routeOf = (req: Pick<Request, 'routeMatcher'>, provider: Pick<ApiProvider, 'routeMatcher'> | null | undefined): RouteBinding | null =>
	(req.routeMatcher as RouteBinding | undefined) ?? provider?.routeMatcher ?? null;

/** The gateway a bound matcher sends to in place of the request's own origin, when it names one. */
export const gatewayOf = (route: RouteBinding | null | undefined): string | null =>
	route?.matcher && (route.gatewayUrl ?? '').trim() !== '' ? route.gatewayUrl!.trim() : null;

/** The URL whose host the engine connects to under a route binding: its gateway's, else its own. */
export const connectUrl = (url: string, route: RouteBinding | null | undefined): string => gatewayOf(route) ?? url;

export interface SendTarget {
	vars: Record<string, string>;
	route: RouteBinding | null;
}

export interface TargetContext {
	provider: Pick<ApiProvider, 'routeMatcher'> | null;
	folder: Pick<RequestDefaults, 'variables'> | null;
	pathVars: Record<string, string>;
	envVariables?: Record<string, string>;
}

/** What a send connects to before any pre-run chain adds its variables. */
export function sendTarget(req: Pick<Request, 'url' | 'routeMatcher'>, ctx: TargetContext, activeVariables: Record<string, string>): SendTarget {
	const vars = layerVariables(ctx.folder?.variables, ctx.envVariables ?? activeVariables, ctx.pathVars);
	return { vars, route: routeOf(req, ctx.provider) };
}

export interface RoutePreviewItem {
	matched: boolean;
	url: string;
}

/** The native side's rewrite of requests under a matcher and binding: what the engine would send. */
export type RoutePreview = (matcher: unknown, binding: RouteBinding, requests: unknown[]) => Promise<RoutePreviewItem[]>;

/**
 * The host a send really reaches, in the native reader's words: a bound gateway's rewritten URL
 * when one of the matcher's routes takes the request, the request's own when none does or the
 * matcher is not in the project (the engine then sends it unchanged). A gRPC request may be
 * transcoded first, which only the send can tell: its gateway is taken as the host.
 */
export async function routedHost(
	req: Pick<Request, 'name' | 'method' | 'url' | 'protocol' | 'grpc'>,
	target: SendTarget,
	matchers: readonly { name: string }[],
	preview: RoutePreview,
	read: HostReader
): Promise<string | null> {
	const gateway = gatewayOf(target.route);
	if (gateway === null || req.protocol === 'grpc') return hostOf(read, connectUrl(req.url, target.route), target.vars);
	const matcher = matchers.find((m) => m.name === target.route!.matcher);
	if (!matcher) return hostOf(read, req.url, target.vars);
	const binding = { ...target.route!, gatewayUrl: substitute(gateway, target.vars) };
	let url = gateway;
	try {
		const [item] = await preview(matcher, binding, [{ name: req.name, method: req.method, url: substitute(req.url, target.vars) }]);
		url = item?.matched ? item.url : req.url;
	} catch {
		// Unread, the gateway is where it would go.
	}
	return hostOf(read, url, target.vars);
}
