// The auth and settings inspection tools: names, flags and layers, never a credential.
import { authListOrgs, authTest, cookiesList, effectiveSettings, hideSentCredentials, routePreview } from '$lib/ipc/commands';
import { authProviders } from '$lib/auth/providers.svelte';
import { collections } from '$lib/collections/collections.svelte';
import type { AuthProvider, AuthSender } from '$lib/auth/model';
import { environments } from '$lib/env/environments.svelte';
import { routeMatchers } from '$lib/routes/matchers.svelte';
import type { Request } from '$lib/tabs/request';
import { ToolError, argsOf, errorMessage, missing, str } from './errors';
import { findEndpointById, orgHostRefusal, requireProject, savedRequests, tokenOrg, urlPath } from './lookups';
import type { ToolBody } from './types';

const BRANDS: Record<string, string> = { keycloak: 'Keycloak', clerk: 'Clerk', auth0: 'Auth0', firebase: 'Firebase', supabase: 'Supabase' };
const GRANTS: Record<string, string> = {
	authorizationCode: 'Authorization code + PKCE',
	clientCredentials: 'Client credentials',
	deviceCode: 'Device code',
	refreshToken: 'Refresh token'
};

export function sourceLabel(p: AuthProvider): string {
	switch (p.kind) {
		case 'integration':
			return BRANDS[p.integration ?? ''] ?? 'Integration';
		case 'request':
			return p.request?.protocol === 'grpc' ? 'Custom endpoint · gRPC' : 'Custom endpoint · HTTP';
		case 'oauth2':
			return `OAuth 2.0 · ${GRANTS[p.oauth?.grant ?? ''] ?? 'not configured'}`;
		case 'awsSigV4':
			return `AWS SigV4${p.aws?.service ? ` · ${p.aws.service}` : ''}${p.aws?.region ? ` · ${p.aws.region}` : ''}`;
		default:
			return 'Script';
	}
}

export function perSenderPassword(p: AuthProvider): boolean {
	if (p.kind !== 'integration') return false;
	switch (p.integration) {
		case 'supabase':
			return true;
		case 'firebase':
			return !p.config?.serviceAccountRef;
		case 'keycloak':
		case 'auth0':
			return (p.config?.grant ?? 'client_credentials') === 'password';
		default:
			return false;
	}
}

const NO_PASSWORD = 'no password set for this sender — add one in the app (Auth → Senders)';

export function senderEntry(p: AuthProvider, s: AuthSender): Record<string, unknown> {
	const issue = perSenderPassword(p) && !s.secretRef ? NO_PASSWORD : null;
	const keys = Object.keys(s.vars ?? {});
	return {
		provider: p.name,
		id: s.id,
		label: s.label || s.id,
		...(s.tenant ? { tenant: s.tenant } : {}),
		default: s.id === p.config?.userId,
		usable: issue === null,
		...(issue ? { issue } : {}),
		...(keys.length > 0 ? { varKeys: keys } : {})
	};
}

const MAX_ORG_LOOKUPS = 25;

async function listSenders(args: Record<string, unknown>): Promise<unknown> {
	const project = requireProject();
	const wanted = str(args, 'provider');
	const all = authProviders.providers;
	const chosen = wanted === undefined ? all : all.filter((p) => p.name === wanted);
	if (wanted !== undefined && chosen.length === 0) throw new ToolError(`unknown auth provider: ${wanted} — see list_auth_providers`);
	const query = str(args, 'query')?.trim().toLowerCase() ?? '';
	const senders = chosen
		.flatMap((p) => (p.senders ?? []).map((s) => ({ p, s })))
		.filter(({ s }) => query === '' || [s.id, s.label, s.tenant].some((t) => (t ?? '').toLowerCase().includes(query)));
	const entries = senders.map(({ p, s }) => senderEntry(p, s));
	if (args.includeOrgs !== true) return { senders: entries };
	if (project.folder === null) throw new ToolError('the project has no folder, so it has no auth providers');
	if (entries.length > MAX_ORG_LOOKUPS) {
		throw new ToolError(`includeOrgs looks up each sender at the identity provider; narrow to 25 or fewer with provider/query (${entries.length} matched)`);
	}
	const folder = project.folder;
	const withOrgs = await Promise.all(
		senders.map(async ({ p, s }, i) => {
			try {
				const orgs = await authListOrgs<unknown[]>({ workspaceDir: folder, projectId: project.id, providerName: p.name, sender: s.id });
				return { ...entries[i], orgs };
			} catch (failure) {
				return { ...entries[i], orgsError: errorMessage(failure) };
			}
		})
	);
	return { senders: withOrgs };
}

async function testAuthProvider(args: Record<string, unknown>): Promise<unknown> {
	const project = requireProject();
	const provider = str(args, 'provider');
	if (provider === undefined) throw missing('provider');
	const sender = str(args, 'sender');
	const org = str(args, 'org');
	if (project.folder === null) throw new ToolError('the project has no folder, so it has no auth providers to test');
	const refusal = await orgHostRefusal(provider, org);
	if (refusal) throw new ToolError(refusal);
	const echo = { provider, ...(sender !== undefined ? { sender } : {}), ...(org !== undefined ? { org } : {}) };
	try {
		const answer = await authTest<{ vars?: Record<string, unknown>; claims?: Record<string, unknown> | null }>({
			workspaceDir: project.folder,
			projectId: project.id,
			providerName: provider,
			envVariables: environments.activeVariables,
			sender: sender ?? null,
			org: org ?? null
		});
		const variables = Object.keys(answer?.vars ?? {}).sort();
		const claims = answer?.claims;
		return { ok: true, ...echo, variables, ...(claims ? { claims, tokenOrg: tokenOrg(claims) } : {}) };
	} catch (failure) {
		// The provider's secrets, the jar's cookies and any credential the text holds by shape.
		const hidden = await hideSentCredentials<{ error: string }>({
			response: { error: errorMessage(failure) },
			workspaceDir: project.folder,
			projectId: project.id,
			providerName: provider
		});
		return { ok: false, ...echo, error: hidden.error };
	}
}

const SETTINGS_NOTE = 'source says which layer supplied each value: request, collection, provider or global. *Ref fields are secret names, never values.';

async function getEffectiveSettings(args: Record<string, unknown>): Promise<unknown> {
	const project = requireProject();
	const endpointId = str(args, 'endpointId');
	const requestName = str(args, 'request');
	if ((endpointId === undefined) === (requestName === undefined)) {
		throw new ToolError('pass exactly one of "endpointId" (list_endpoints) or "request" (a saved request name)');
	}
	let request: Request;
	let layers: Record<string, unknown>;
	let target: string;
	if (endpointId !== undefined) {
		const { provider, endpoint } = findEndpointById(endpointId);
		request = JSON.parse(JSON.stringify(endpoint.request)) as Request;
		layers = { collection: null, collectionName: null, provider: provider.settings ?? null, providerName: provider.name, scripts: null };
		target = `${request.method} ${urlPath(request.url)} (provider ${provider.name})`;
	} else {
		const saved = (await savedRequests()).find((s) => s.req.name === requestName);
		if (!saved) throw new ToolError(`unknown request: ${requestName}`);
		request = saved.req;
		const defaults = (collections.loaded[saved.path]?.defaults ?? {}) as { settings?: unknown; scripts?: unknown };
		layers = { collection: defaults.settings ?? null, collectionName: saved.collectionName, provider: null, providerName: null, scripts: defaults.scripts ?? null };
		target = `"${requestName}" in ${saved.file}`;
	}
	const settings = await effectiveSettings((request as { settings?: unknown }).settings ?? null, layers, project.folder, true);
	return { target, settings, note: SETTINGS_NOTE };
}

interface PreviewItem {
	matched?: boolean;
	url?: string;
	service?: string;
	note?: string;
}

async function previewRoute(args: Record<string, unknown>): Promise<unknown> {
	requireProject();
	const endpointId = str(args, 'endpointId');
	if (endpointId === undefined) throw missing('endpointId');
	const { provider, endpoint } = findEndpointById(endpointId);
	const request = endpoint.request as Request & { routeMatcher?: { matcher?: string; upstream?: string } };
	const binding = request.routeMatcher?.matcher ? request.routeMatcher : provider.routeMatcher;
	const specUrl = request.url;
	if (!binding?.matcher) {
		return {
			specUrl,
			bound: false,
			note: `Neither this endpoint nor provider "${provider.name}" is bound to a gateway route matcher, so a send goes to the spec URL as is.`
		};
	}
	const matcher = routeMatchers.matchers.find((m) => m.name === binding.matcher);
	if (!matcher) {
		return { specUrl, bound: true, matcher: binding.matcher, error: `the route matcher "${binding.matcher}" this binding names does not exist in the project` };
	}
	const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;
	const items = await routePreview<PreviewItem[]>(copy(matcher), copy(binding), [copy(endpoint.request)]);
	const item = Array.isArray(items) ? items[0] : undefined;
	const matched = item?.matched === true;
	return {
		specUrl,
		bound: true,
		matcher: binding.matcher,
		...(binding.upstream ? { upstream: binding.upstream } : {}),
		matched,
		gatewayUrl: matched ? (item?.url ?? null) : null,
		...(item?.service ? { service: item.service } : {}),
		...(item?.note ? { note: item.note } : {})
	};
}

interface CookieRow {
	domain: string;
	path: string;
	name: string;
	secure?: boolean;
	httpOnly?: boolean;
	expires?: number | null;
}

async function listCookies(args: Record<string, unknown>): Promise<unknown> {
	requireProject();
	const domain = (str(args, 'domain') ?? '').toLowerCase();
	const rows = await cookiesList<CookieRow[]>();
	const cookies = (Array.isArray(rows) ? rows : [])
		.filter((c) => domain === '' || c.domain.toLowerCase().includes(domain))
		.map((c) => ({
			name: c.name,
			domain: c.domain,
			path: c.path,
			expires: c.expires ? new Date(c.expires * 1000).toISOString() : null,
			secure: c.secure === true,
			httpOnly: c.httpOnly === true
		}))
		.sort((a, b) => a.domain.localeCompare(b.domain) || a.name.localeCompare(b.name));
	return { cookies, note: 'Cookie values are never returned.' };
}

export const authTools: Record<string, ToolBody> = {
	list_auth_providers: () => {
		requireProject();
		return {
			providers: authProviders.providers.map((p) => ({
				name: p.name,
				kind: p.kind,
				...(p.kind === 'integration' && p.integration ? { integration: p.integration } : {}),
				source: sourceLabel(p),
				defaultSender: p.config?.userId ?? null,
				senderCount: p.senders?.length ?? 0,
				perSenderPassword: perSenderPassword(p)
			}))
		};
	},
	list_senders: (call) => listSenders(argsOf(call.args)),
	test_auth_provider: (call) => testAuthProvider(argsOf(call.args)),
	get_effective_settings: (call) => getEffectiveSettings(argsOf(call.args)),
	preview_route: (call) => previewRoute(argsOf(call.args)),
	list_cookies: (call) => listCookies(argsOf(call.args))
};
