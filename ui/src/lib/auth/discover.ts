// Checking an issuer from the OAuth editor: the engine reads the endpoints from it at call time,
// so the explicit ones are dropped once discovery answers.
import { authDiscoverOidc } from '$lib/ipc/commands';
import type { ProviderForm } from './form';

export interface DiscoveredEndpoints {
	issuer: string;
	authorizationUrl: string | null;
	tokenUrl: string | null;
	deviceAuthorizationUrl: string | null;
	userinfoUrl: string | null;
}

export const DISCOVERED = 'Endpoints discovered — the engine reads them from the issuer at call time.';
export const NO_DEVICE_ENDPOINT = 'The issuer declares no device authorization endpoint, which the deviceCode grant needs.';

export const ENDPOINT_LABELS: [keyof Omit<DiscoveredEndpoints, 'issuer'>, string][] = [
	['authorizationUrl', 'Authorization'],
	['tokenUrl', 'Token'],
	['deviceAuthorizationUrl', 'Device authorization'],
	['userinfoUrl', 'Userinfo']
];

/** Null when the issuer is blank and nothing was asked; else the answer, applied to the form. */
export async function discoverInto(form: ProviderForm): Promise<DiscoveredEndpoints | null> {
	const typed = form.oauth.issuer.trim();
	if (typed === '') return null;
	const found = await authDiscoverOidc<DiscoveredEndpoints>(typed);
	form.oauth.issuer = found.issuer || typed;
	for (const [key] of ENDPOINT_LABELS) form.oauth[key] = '';
	return found;
}

export const deviceEndpointMissing = (form: ProviderForm, found: DiscoveredEndpoints) =>
	form.grant === 'deviceCode' && found.deviceAuthorizationUrl === null;
