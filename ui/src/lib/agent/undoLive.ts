// Undo against the open project's stores: every write goes through the store that owns the file.
import { readCollection } from '$lib/ipc';
import { collections } from '$lib/collections/collections.svelte';
import { chains } from '$lib/chains/chains.svelte';
import { environments, type EnvSource } from '$lib/env/environments.svelte';
import { projects } from '$lib/projects/projects.svelte';
import type { Request } from '$lib/tabs/request';
import type { Chain } from '$lib/chains/model';
import { endpointOverlays, type EndpointOverlays, type EndpointOverlay } from '$lib/send/overlays';
import type { UndoAction, UndoWorld } from './undo';

export function liveUndoWorld(overlays: EndpointOverlays = endpointOverlays): UndoWorld {
	return {
		folder: projects.active?.folder ?? null,
		requestsIn: async (path) => {
			try {
				return (await readCollection<{ requests?: { name?: string }[] }>(path)).requests ?? [];
			} catch {
				return null;
			}
		},
		chain: async (name) => chains.find(name),
		activeEnvironment: environments.activeName,
		environmentExists: (name, source) => environments.options.some((o) => o.name === name && (source === null || o.source === source)),
		variableExists: (environment, name) => environments.activeName === environment && environments.hasVariable(name),
		overlay: (providerId, endpointId) => overlays.overlayFor(providerId, endpointId)
	};
}

export async function runUndo(action: UndoAction, overlays: EndpointOverlays = endpointOverlays): Promise<void> {
	switch (action.kind) {
		case 'remove-request':
			return collections.removeRequest(action.path, action.index);
		case 'restore-request':
			await collections.saveRequest(action.value as Request, { collectionPath: action.path, index: action.index });
			return;
		case 'delete-chain':
			return chains.remove(action.name);
		case 'restore-chain':
			return chains.save(action.value as Chain, action.name);
		case 'switch-env': {
			if (action.to === null) return environments.select(null);
			const found = environments.options.find((o) => o.name === action.to && (action.source === null || o.source === action.source));
			if (!found) throw new Error(`Environment "${action.to}" no longer exists.`);
			return environments.select({ source: found.source as EnvSource, name: found.name });
		}
		case 'remove-variable':
			if (!environments.removeVariable(action.name)) throw new Error(`${action.name} is no longer in "${action.environment}".`);
			return;
		case 'restore-overlay':
			// A null earlier overlay means the endpoint had no edits: restoring removes them all.
			return overlays.restoreEndpointOverlay(action.providerId, action.endpointId, (action.value ?? undefined) as EndpointOverlay | undefined);
	}
}
