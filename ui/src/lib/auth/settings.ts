// The `config` keys each integration reads, as labelled fields. A key no integration here knows
// stays in the provider's other settings exactly as it was written.
import type { AuthProvider, Integration } from './model';

/** text: free text; url: an address; secretName: names a project secret; masked: a value shown hidden; select: one of `options` or what the file holds. */
export type SettingKind = 'text' | 'url' | 'secretName' | 'masked' | 'select';

export interface Setting {
	key: string;
	label: string;
	kind: SettingKind;
	placeholder?: string;
	options?: string[];
}

const tokenField = (fallback: string): Setting => ({ key: 'tokenField', label: 'Token field in the reply', kind: 'text', placeholder: fallback });
// Password sign-ins pick their sender as the native side does: request, userId, first sender, email.
const passwordSenders: Setting[] = [
	{ key: 'userId', label: 'Default sender ID', kind: 'text', placeholder: 'the first sender' },
	{ key: 'email', label: 'Login e-mail when there are no senders', kind: 'text' },
	{ key: 'passwordRef', label: 'Password (secret name)', kind: 'secretName', placeholder: 'PASSWORD' }
];
const tokenEndpoint: Setting[] = [
	{ key: 'grant', label: 'Grant', kind: 'select', options: ['client_credentials', 'password'] },
	{ key: 'clientId', label: 'Client ID', kind: 'text' },
	{ key: 'clientSecretRef', label: 'Client secret (secret name)', kind: 'secretName', placeholder: 'CLIENT_SECRET' },
	{ key: 'scope', label: 'Scope', kind: 'text', placeholder: 'openid' },
	{ key: 'audience', label: 'Audience', kind: 'text' },
	tokenField('access_token')
];

export const INTEGRATION_SETTINGS: Record<Integration, Setting[]> = {
	keycloak: [
		{ key: 'baseUrl', label: 'Server URL', kind: 'url', placeholder: 'https://sso.example.com' },
		{ key: 'realm', label: 'Realm', kind: 'text' },
		{ key: 'tokenUrl', label: 'Token URL (instead of server and realm)', kind: 'url' },
		...tokenEndpoint,
		...passwordSenders
	],
	auth0: [
		{ key: 'domain', label: 'Domain', kind: 'text', placeholder: 'tenant.eu.auth0.com' },
		{ key: 'tokenUrl', label: 'Token URL (instead of the domain)', kind: 'url' },
		...tokenEndpoint,
		...passwordSenders,
		{ key: 'mgmtTokenRef', label: 'Management API token for listing users (secret name)', kind: 'secretName', placeholder: 'AUTH0_MGMT_TOKEN' }
	],
	supabase: [
		{ key: 'projectUrl', label: 'Project URL', kind: 'url', placeholder: 'https://project.supabase.co' },
		{ key: 'anonKey', label: 'Anon key', kind: 'masked' },
		tokenField('access_token'),
		...passwordSenders,
		{ key: 'serviceRoleKeyRef', label: 'Service role key for listing users (secret name)', kind: 'secretName', placeholder: 'SUPABASE_SERVICE_ROLE_KEY' }
	],
	firebase: [
		{ key: 'apiKey', label: 'Web API key', kind: 'masked' },
		{ key: 'serviceAccountRef', label: 'Google service account key file (secret name)', kind: 'secretName', placeholder: 'none: sign in with a password' },
		{ key: 'baseUrl', label: 'Identity Toolkit URL', kind: 'url', placeholder: 'the Google service' },
		tokenField('idToken'),
		...passwordSenders
	],
	clerk: [
		{ key: 'frontendApi', label: 'Frontend API URL', kind: 'url', placeholder: 'https://clerk.example.com' },
		{ key: 'apiUrl', label: 'Backend API URL', kind: 'url', placeholder: 'the Clerk service' },
		{ key: 'secretKeyRef', label: 'Secret key (secret name)', kind: 'secretName', placeholder: 'CLERK_SECRET_KEY' },
		{ key: 'userId', label: 'Default user ID', kind: 'text', placeholder: 'the first sender' },
		{ key: 'sessionId', label: 'Fixed session ID (without senders)', kind: 'text' },
		{ key: 'template', label: 'JWT template', kind: 'text' }
	]
};

/** The keys that have their own field for this integration (none for other kinds). */
export function knownKeys(integration: Integration | undefined): Set<string> {
	return new Set(integration ? (INTEGRATION_SETTINGS[integration] ?? []).map((s) => s.key) : []);
}

/** A select's choices, with the file's own value kept when it is none of them. */
export function choicesOf(setting: Setting, current: string): string[] {
	const options = setting.options ?? [];
	return current === '' || options.includes(current) ? options : [...options, current];
}

/**
 * The Frontend API address a Clerk publishable key encodes ("pk_test_" or "pk_live_", then the
 * base64 of the host followed by "$"), or null when the text is not such a key.
 */
export function frontendApiOf(publishableKey: string): string | null {
	const found = /^pk_(test|live)_([A-Za-z0-9+/=_-]+)$/.exec(publishableKey.trim());
	if (!found) return null;
	let host: string;
	try {
		host = atob(found[2]!.replace(/-/g, '+').replace(/_/g, '/'));
	} catch {
		return null;
	}
	if (!host.endsWith('$')) return null;
	host = host.slice(0, -1);
	return /^[A-Za-z0-9.-]+(:\d+)?$/.test(host) ? `https://${host}` : null;
}

/**
 * The secret names the provider's own fields name (client secret, refresh token, AWS keys, a
 * sender's password, an integration's secret settings), in field order. Each must reach the
 * resolver, which is handed only the secrets `secretRefs` lists.
 */
export function namedSecrets(provider: AuthProvider): string[] {
	const named: (string | undefined)[] = [];
	if (provider.kind === 'oauth2') named.push(provider.oauth?.clientSecretRef, provider.oauth?.refreshTokenRef);
	if (provider.kind === 'awsSigV4') named.push(provider.aws?.accessKeyIdRef, provider.aws?.secretAccessKeyRef, provider.aws?.sessionTokenRef);
	if (provider.kind === 'integration' && provider.integration) {
		for (const setting of INTEGRATION_SETTINGS[provider.integration] ?? []) {
			if (setting.kind === 'secretName') named.push(provider.config?.[setting.key]);
		}
	}
	for (const sender of provider.senders ?? []) named.push(sender.secretRef);
	return [...new Set(named.map((n) => n?.trim() ?? '').filter((n) => n !== ''))];
}

/** The provider with every name its fields name added to the end of `secretRefs`. */
export function withNamedSecrets(provider: AuthProvider): AuthProvider {
	const listed = provider.secretRefs ?? [];
	const added = namedSecrets(provider).filter((n) => !listed.includes(n));
	return added.length === 0 ? provider : { ...provider, secretRefs: [...listed, ...added] };
}

/** A resolver's "needs secret" failure, told where the user stores the value. */
export function withSecretPlace(message: string): string {
	return /needs secret '[^']*'/.test(message) ? `${message}. Store its value under Secrets in the Environments view.` : message;
}
