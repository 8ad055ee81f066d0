// Auth provider documents as the page edits them: the JSON form the native side reads and writes.
import type { Request } from '$lib/tabs/request';

export type ProviderKind = 'script' | 'integration' | 'request' | 'oauth2' | 'awsSigV4';
export type Integration = 'keycloak' | 'clerk' | 'auth0' | 'firebase' | 'supabase';
export type OAuthGrant = 'authorizationCode' | 'clientCredentials' | 'deviceCode' | 'refreshToken';
export type ClientAuth = 'basic' | 'post' | 'none';
export type InjectTarget = 'header' | 'query' | 'cookie' | 'body' | 'variable';

export interface AuthSender {
	id: string;
	label: string;
	tenant?: string;
	secretRef?: string;
	vars?: Record<string, string>;
}

export interface AuthInject {
	target?: InjectTarget;
	name?: string;
	template?: string;
}

export interface OAuthConfig {
	grant: OAuthGrant;
	issuer?: string;
	authorizationUrl?: string;
	tokenUrl?: string;
	deviceAuthorizationUrl?: string;
	userinfoUrl?: string;
	sendersUrl?: string;
	clientId: string;
	clientSecretRef?: string;
	refreshTokenRef?: string;
	scopes?: string[];
	audience?: string;
	redirectPort?: number;
	redirectPath?: string;
	pkce?: boolean;
	clientAuth?: ClientAuth;
	extraParams?: Record<string, string>;
	tokenField?: string;
}

export interface AwsSigV4Config {
	region: string;
	service: string;
	accessKeyIdRef: string;
	secretAccessKeyRef: string;
	sessionTokenRef?: string;
	stsEndpoint?: string;
}

export interface Extraction {
	var: string;
	from: 'body' | 'header' | 'status';
	path?: string;
}

export interface AuthProvider {
	name: string;
	kind: ProviderKind;
	script?: string;
	integration?: Integration;
	request?: Request;
	extract?: Extraction;
	oauth?: OAuthConfig;
	aws?: AwsSigV4Config;
	config?: Record<string, string>;
	secretRefs?: string[];
	senders?: AuthSender[];
	inject?: AuthInject;
}

export const KIND_LABELS: Record<ProviderKind, string> = {
	oauth2: 'OAuth 2.0 / OIDC',
	integration: 'Integration',
	request: 'Token request',
	script: 'Script',
	awsSigV4: 'AWS SigV4'
};

export const INTEGRATIONS: { key: Integration; label: string }[] = [
	{ key: 'keycloak', label: 'Keycloak' },
	{ key: 'clerk', label: 'Clerk' },
	{ key: 'auth0', label: 'Auth0' },
	{ key: 'firebase', label: 'Firebase' },
	{ key: 'supabase', label: 'Supabase' }
];

export const GRANTS: OAuthGrant[] = ['authorizationCode', 'clientCredentials', 'deviceCode', 'refreshToken'];
/** The grants as the provider list names them. */
export const GRANT_LABELS: Record<OAuthGrant, string> = {
	authorizationCode: 'Authorization code + PKCE',
	clientCredentials: 'Client credentials',
	deviceCode: 'Device code',
	refreshToken: 'Refresh token'
};
export const INJECT_TARGETS: InjectTarget[] = ['header', 'query', 'cookie', 'body', 'variable'];

/** A label for the list: the integration's name, else the kind's. */
export function kindLabel(provider: Pick<AuthProvider, 'kind' | 'integration'>): string {
	if (provider.kind === 'integration') return INTEGRATIONS.find((i) => i.key === provider.integration)?.label ?? 'Integration';
	return KIND_LABELS[provider.kind] ?? provider.kind;
}

/** A fresh provider of a kind, with the section its kind resolves from. */
export function newProvider(name: string, kind: ProviderKind, integration: Integration = 'keycloak'): AuthProvider {
	switch (kind) {
		case 'oauth2':
			return { name, kind, oauth: { grant: 'authorizationCode', clientId: '', pkce: true } };
		case 'awsSigV4':
			return { name, kind, aws: { region: 'us-east-1', service: 'execute-api', accessKeyIdRef: '', secretAccessKeyRef: '' } };
		case 'request':
			return {
				name,
				kind,
				request: { name: `${name} token`, method: 'POST', url: '' } as Request,
				extract: { var: 'token', from: 'body', path: 'access_token' }
			};
		case 'integration':
			return { name, kind, integration, config: {} };
		default:
			return { name, kind, script: `.morvane/auth/${slug(name)}.js` };
	}
}

/** The file stem the native side gives a provider's name. */
export const slug = (name: string) => [...name].map((c) => (/^[A-Za-z0-9_-]$/.test(c) ? c : '-')).join('');

/** Drops what the writer would leave out anyway, so an edited copy compares equal to the file. */
export function normaliseProvider(provider: AuthProvider): AuthProvider {
	const out = withoutNulls(structuredClone(provider)) as AuthProvider;
	for (const key of ['config', 'secretRefs', 'senders'] as const) {
		const value = out[key];
		if (value !== undefined && (Array.isArray(value) ? value.length === 0 : Object.keys(value).length === 0)) delete out[key];
	}
	for (const key of Object.keys(out) as (keyof AuthProvider)[]) if (out[key] === null || out[key] === undefined) delete out[key];
	if (out.oauth) {
		const o = out.oauth as unknown as Record<string, unknown>;
		for (const key of Object.keys(o)) {
			const value = o[key];
			if (value === null || value === undefined || value === '' && key !== 'clientId') delete o[key];
			else if (Array.isArray(value) && value.length === 0) delete o[key];
			else if (typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length === 0) delete o[key];
		}
	}
	if (out.aws) {
		for (const key of ['sessionTokenRef', 'stsEndpoint'] as const) if (!out.aws[key]) delete out.aws[key];
	}
	if (out.inject) {
		if (!out.inject.name) delete out.inject.name;
		if (!out.inject.template) delete out.inject.template;
	}
	return out;
}

/** One entry per line, blanks dropped: scopes and secret names are edited this way. */
export const linesOf = (text: string) =>
	text
		.split(/[\n,]/)
		.map((s) => s.trim())
		.filter((s) => s !== '');

/** "key=value" lines to a map; a line without "=" is a key with an empty value. */
export function pairsOf(text: string): Record<string, string> {
	const out: Record<string, string> = {};
	for (const line of text.split('\n')) {
		const trimmed = line.trim();
		if (trimmed === '') continue;
		const at = trimmed.indexOf('=');
		if (at < 0) out[trimmed] = '';
		else out[trimmed.slice(0, at).trim()] = trimmed.slice(at + 1).trim();
	}
	return out;
}

export const pairsText = (map: Record<string, string> | undefined) =>
	Object.entries(map ?? {})
		.map(([k, v]) => `${k}=${v}`)
		.join('\n');

// An absent optional may arrive as null; the page keeps it absent.
function withoutNulls(value: unknown): unknown {
	if (Array.isArray(value)) return value.map(withoutNulls);
	if (value === null || typeof value !== 'object') return value;
	return Object.fromEntries(
		Object.entries(value)
			.filter(([, v]) => v !== null && v !== undefined)
			.map(([k, v]) => [k, withoutNulls(v)])
	);
}

/** Compares two documents by content, whatever order their keys came in. */
export function sameProvider(a: AuthProvider, b: AuthProvider): boolean {
	const canonical = (value: unknown): unknown =>
		Array.isArray(value)
			? value.map(canonical)
			: value !== null && typeof value === 'object'
				? Object.fromEntries(Object.keys(value).sort().map((k) => [k, canonical((value as Record<string, unknown>)[k])]))
				: value;
	return JSON.stringify(canonical(normaliseProvider(a))) === JSON.stringify(canonical(normaliseProvider(b)));
}
