// The flat, text-only form the provider editors bind to, and its way back to a provider document.
// Sections other than the provider's kind ride along untouched in `base`.
import {
	normaliseProvider,
	pairsOf,
	pairsText,
	linesOf,
	type AuthProvider,
	type AuthSender,
	type ClientAuth,
	type Extraction,
	type InjectTarget,
	type Integration,
	type OAuthConfig,
	type OAuthGrant
} from './model';

export const OAUTH_TEXT_KEYS = [
	'issuer',
	'authorizationUrl',
	'tokenUrl',
	'deviceAuthorizationUrl',
	'userinfoUrl',
	'sendersUrl',
	'clientSecretRef',
	'refreshTokenRef',
	'audience',
	'redirectPath',
	'tokenField'
] as const;
type OAuthTextKey = (typeof OAUTH_TEXT_KEYS)[number];

/** One `config` entry; its key and value are kept exactly as written. */
export interface ConfigRow {
	key: string;
	value: string;
}

export interface ProviderForm {
	base: AuthProvider;
	name: string;
	secretRefs: string;
	config: ConfigRow[];
	senders: AuthSender[];
	/** '' leaves the injection out, so the default Authorization header applies. */
	injectTarget: InjectTarget | '';
	injectName: string;
	injectTemplate: string;
	script: string;
	integration: Integration;
	requestMethod: string;
	requestUrl: string;
	requestHeaders: string;
	requestBody: string;
	requestContentType: string;
	extractVar: string;
	extractFrom: Extraction['from'];
	extractPath: string;
	grant: OAuthGrant;
	clientId: string;
	oauth: Record<OAuthTextKey, string>;
	scopes: string;
	redirectPort: string;
	pkce: '' | 'on' | 'off';
	clientAuth: ClientAuth | '';
	extraParams: string;
	region: string;
	service: string;
	accessKeyIdRef: string;
	secretAccessKeyRef: string;
	sessionTokenRef: string;
	stsEndpoint: string;
}

export function toForm(provider: AuthProvider): ProviderForm {
	const p = normaliseProvider(provider);
	const o: Partial<OAuthConfig> = p.oauth ?? {};
	const req = p.request;
	return {
		base: p,
		name: p.name,
		secretRefs: (p.secretRefs ?? []).join('\n'),
		config: Object.entries(p.config ?? {}).map(([key, value]) => ({ key, value })),
		senders: structuredClone(p.senders ?? []),
		injectTarget: p.inject ? (p.inject.target ?? 'header') : '',
		injectName: p.inject?.name ?? '',
		injectTemplate: p.inject?.template ?? '',
		script: p.script ?? '',
		integration: p.integration ?? 'keycloak',
		requestMethod: req?.method ?? 'POST',
		requestUrl: req?.url ?? '',
		requestHeaders: pairsText(req?.headers),
		requestBody: req?.body?.content ?? '',
		requestContentType: req?.body?.contentType ?? 'application/x-www-form-urlencoded',
		extractVar: p.extract?.var ?? 'token',
		extractFrom: p.extract?.from ?? 'body',
		extractPath: p.extract?.path ?? '',
		grant: o.grant ?? 'authorizationCode',
		clientId: o.clientId ?? '',
		oauth: Object.fromEntries(OAUTH_TEXT_KEYS.map((k) => [k, o[k] ?? ''])) as Record<OAuthTextKey, string>,
		scopes: (o.scopes ?? []).join(' '),
		redirectPort: o.redirectPort === undefined ? '' : String(o.redirectPort),
		pkce: o.pkce === undefined ? '' : o.pkce ? 'on' : 'off',
		clientAuth: o.clientAuth ?? '',
		extraParams: pairsText(o.extraParams),
		region: p.aws?.region ?? '',
		service: p.aws?.service ?? '',
		accessKeyIdRef: p.aws?.accessKeyIdRef ?? '',
		secretAccessKeyRef: p.aws?.secretAccessKeyRef ?? '',
		sessionTokenRef: p.aws?.sessionTokenRef ?? '',
		stsEndpoint: p.aws?.stsEndpoint ?? ''
	};
}

/** Refusals the page can tell before the native side would; null when the form can be saved. */
export function formProblem(form: ProviderForm): string | null {
	if (form.name.trim() === '') return 'Give the provider a name before saving it.';
	const keys = form.config.map((r) => r.key).filter((k) => k !== '');
	const twice = keys.find((k, i) => keys.indexOf(k) !== i);
	if (twice !== undefined) return `Two settings are named "${twice}"; keep one.`;
	if (form.redirectPort.trim() !== '') {
		const port = Number(form.redirectPort.trim());
		if (!Number.isInteger(port) || port < 0 || port > 65535) return 'The redirect port is a whole number from 0 to 65535.';
	}
	return null;
}

const optional = (text: string) => (text.trim() === '' ? undefined : text.trim());

export function fromForm(form: ProviderForm): AuthProvider {
	const out: AuthProvider = structuredClone(plainCopy(form.base));
	out.name = form.name.trim();
	out.secretRefs = linesOf(form.secretRefs);
	out.config = configOf(form);
	out.senders = structuredClone(plainCopy(form.senders)).filter((s) => s.id.trim() !== '');
	if (form.injectTarget === '') delete out.inject;
	else out.inject = { target: form.injectTarget, name: form.injectName, template: form.injectTemplate };
	switch (out.kind) {
		case 'script':
			out.script = form.script.trim();
			break;
		case 'integration':
			out.integration = form.integration;
			break;
		case 'request': {
			const req = out.request ?? { name: `${out.name} token`, method: 'POST', url: '' };
			req.method = form.requestMethod;
			req.url = form.requestUrl.trim();
			const headers = pairsOf(form.requestHeaders);
			if (Object.keys(headers).length > 0) req.headers = headers;
			else delete req.headers;
			if (form.requestBody !== '') req.body = { ...(req.body ?? {}), contentType: form.requestContentType, content: form.requestBody };
			else delete req.body;
			out.request = req;
			out.extract = { var: form.extractVar.trim() || 'token', from: form.extractFrom, path: optional(form.extractPath) };
			break;
		}
		case 'oauth2': {
			const o: OAuthConfig = { ...(out.oauth ?? {}), grant: form.grant, clientId: form.clientId.trim() };
			for (const key of OAUTH_TEXT_KEYS) o[key] = optional(form.oauth[key]);
			o.scopes = form.scopes.split(/[\s,]+/).filter((s) => s !== '');
			o.redirectPort = form.redirectPort.trim() === '' ? undefined : Number(form.redirectPort.trim());
			o.pkce = form.pkce === '' ? undefined : form.pkce === 'on';
			o.clientAuth = form.clientAuth === '' ? undefined : form.clientAuth;
			o.extraParams = pairsOf(form.extraParams);
			out.oauth = o;
			break;
		}
		case 'awsSigV4':
			out.aws = {
				region: form.region.trim(),
				service: form.service.trim(),
				accessKeyIdRef: form.accessKeyIdRef.trim(),
				secretAccessKeyRef: form.secretAccessKeyRef.trim(),
				sessionTokenRef: optional(form.sessionTokenRef),
				stsEndpoint: optional(form.stsEndpoint)
			};
			break;
	}
	return normaliseProvider(out);
}

// A row without a key is one the user added and left blank, unless the file has an empty key.
function configOf(form: ProviderForm): Record<string, string> {
	const had = form.base.config ?? {};
	return Object.fromEntries(form.config.filter((r) => r.key !== '' || '' in had).map((r) => [r.key, r.value]));
}

/** A setting's value, '' when the provider has none. */
export const settingOf = (form: ProviderForm, key: string) => form.config.find((r) => r.key === key)?.value ?? '';

/**
 * Sets a setting from its field. Emptying it removes the key, as the native side reads an empty
 * value as a missing one, unless the file held it empty.
 */
export function setSetting(form: ProviderForm, key: string, value: string): void {
	const at = form.config.findIndex((r) => r.key === key);
	if (value === '' && form.base.config?.[key] !== '') {
		if (at >= 0) form.config.splice(at, 1);
	} else if (at >= 0) form.config[at]!.value = value;
	else form.config.push({ key, value });
}

// Plain objects pass through; a reactive proxy becomes a plain copy.
function plainCopy<T>(value: T): T {
	return JSON.parse(JSON.stringify(value)) as T;
}
