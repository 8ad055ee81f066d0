// What the chain checks and the run history ask of the project's API providers: which provider and
// endpoint a saved request's method and URL belong to, and that endpoint's documented success fields.
import type { DocumentedField } from '$lib/chains/lint';
import { findEndpoint } from '$lib/send/conformance';
import type { ApiProvider, DeclaredField, SpecEndpoint } from '$lib/send/types';

// A saved request's URL usually starts with the base-URL variable in place of scheme and host.
const withoutBaseVariable = (url: string) => url.replace(/^\{\{[^{}]+\}\}(?=\/|$)/, '');

/** The first provider with an endpoint for the method and URL, with that endpoint. */
export function endpointFor(providers: ApiProvider[], method: string, url: string): { provider: ApiProvider; endpoint: SpecEndpoint } | null {
	const path = withoutBaseVariable(url);
	for (const provider of providers) {
		const endpoint = findEndpoint(provider, method, path);
		if (endpoint) return { provider, endpoint };
	}
	return null;
}

const isSuccess = (status: string) => /^2[0-9][0-9]$/.test(status) || status.toLowerCase() === '2xx';

const documented = (fields: DeclaredField[]): DocumentedField[] =>
	fields.map((f) => (f.children && f.children.length > 0 ? { name: f.name, type: f.type ?? '', children: documented(f.children) } : { name: f.name, type: f.type ?? '' }));

/** The fields of the endpoint's first success response that has any; null when there is none. */
export function documentedFields(endpoint: SpecEndpoint | null): DocumentedField[] | null {
	const response = endpoint?.responses?.find((r) => isSuccess(r.status) && (r.fields?.length ?? 0) > 0);
	return response ? documented(response.fields!) : null;
}
