// What a matcher's configuration declares, and where the requests bound to it would go.
// Both ask the native side only to read the configuration; nothing is sent.
import { routeParseGateway, routePreview } from '$lib/ipc/commands';
import { errorText } from '$lib/app/toast';
import type { Request } from '$lib/tabs/request';
import { plainMatcher, type RouteMatcher } from './matchers.svelte';

export interface GatewaySummary {
	upstreams: string[];
	routeCount: number;
	transcodes: boolean;
}

export type ParseOutcome = { ok: true; summary: GatewaySummary } | { ok: false; error: string };

export async function parseSummary(matcher: RouteMatcher): Promise<ParseOutcome> {
	try {
		const info = await routeParseGateway<GatewaySummary>(plainMatcher(matcher));
		return { ok: true, summary: info };
	} catch (error) {
		return { ok: false, error: errorText(error) };
	}
}

export interface Binding {
	matcher: string;
	upstream?: string;
	gatewayUrl?: string;
}

/** One binding and the requests sent under it: an API provider's endpoints, or collection requests. */
export interface PreviewGroup {
	label: string;
	binding: Binding;
	requests: Request[];
}

export interface PreviewRow {
	name: string;
	matched: boolean;
	url: string;
	service?: string;
	method?: string;
	note?: string;
}

interface BoundProvider {
	name: string;
	routeMatcher?: Binding;
	endpoints: { request: Request }[];
}

interface BoundCollection {
	name: string;
	requests: Request[];
}

function asBinding(value: unknown): Binding | null {
	if (typeof value !== 'object' || value === null) return null;
	const v = value as Record<string, unknown>;
	if (typeof v.matcher !== 'string') return null;
	const binding: Binding = { matcher: v.matcher };
	if (typeof v.upstream === 'string' && v.upstream !== '') binding.upstream = v.upstream;
	if (typeof v.gatewayUrl === 'string' && v.gatewayUrl !== '') binding.gatewayUrl = v.gatewayUrl;
	return binding;
}

const bindingKey = (b: Binding) => JSON.stringify([b.upstream ?? null, b.gatewayUrl ?? null]);

/**
 * The groups to preview for the matcher `name`: each API provider bound to it with its endpoints
 * (an endpoint bound elsewhere keeps its own binding), and the collection requests bound to it,
 * one group per collection and binding.
 */
export function previewGroups(name: string, providers: BoundProvider[], collections: BoundCollection[]): PreviewGroup[] {
	const groups: PreviewGroup[] = [];
	const add = (label: string, binding: Binding, request: Request) => {
		const key = `${label}\n${bindingKey(binding)}`;
		let group = groups.find((g) => `${g.label}\n${bindingKey(g.binding)}` === key);
		if (!group) groups.push((group = { label, binding, requests: [] }));
		group.requests.push(request);
	};
	for (const provider of providers) {
		const own = asBinding(provider.routeMatcher);
		for (const endpoint of provider.endpoints) {
			const binding = asBinding(endpoint.request.routeMatcher) ?? own;
			if (binding?.matcher === name) add(provider.name, binding, endpoint.request);
		}
	}
	for (const collection of collections) {
		for (const request of collection.requests) {
			const binding = asBinding(request.routeMatcher);
			if (binding?.matcher === name) add(collection.name, binding, request);
		}
	}
	return groups;
}

export interface PreviewResult {
	label: string;
	binding: Binding;
	rows: PreviewRow[];
	error?: string;
}

export async function previewAll(matcher: RouteMatcher, groups: PreviewGroup[]): Promise<PreviewResult[]> {
	const plain = plainMatcher(matcher);
	return Promise.all(
		groups.map(async (g) => {
			try {
				const rows = await routePreview<PreviewRow[]>(plain, g.binding, g.requests);
				return { label: g.label, binding: g.binding, rows: Array.isArray(rows) ? rows : [] };
			} catch (error) {
				return { label: g.label, binding: g.binding, rows: [], error: errorText(error) };
			}
		})
	);
}

/** The API providers bound to the matcher, by name: what a delete unbinds. */
export function boundProviderNames(name: string, providers: { name: string; routeMatcher?: { matcher?: string } }[]): string[] {
	return providers.filter((p) => p.routeMatcher?.matcher === name).map((p) => p.name);
}

/** What a delete asks first: the file goes, and the API providers bound to it lose their binding. */
export function deleteQuestion(name: string, providers: { name: string; routeMatcher?: { matcher?: string } }[]): string {
	const bound = boundProviderNames(name, providers);
	const names = bound.map((n) => `"${n}"`).join(', ');
	const losing = bound.length === 0 ? '' : bound.length === 1 ? ` The API provider ${names} will lose its binding.` : ` The API providers ${names} will lose their binding.`;
	return `Delete route matcher "${name}"? Its file is removed from the project.${losing}`;
}
