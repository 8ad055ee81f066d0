// The arguments a streaming session takes from its request, as a send would give them.
import { collections } from '$lib/collections/collections.svelte';
import { environments } from '$lib/env/environments.svelte';
import { projects } from '$lib/projects/projects.svelte';
import type { Request } from '$lib/tabs/request';

export function sessionArgs(req: Request) {
	return {
		headers: req.headers ?? null,
		envVariables: { ...environments.activeVariables },
		authProvider: req.auth?.inline ? null : req.auth?.provider || null,
		authInline: req.auth?.inline ?? null,
		workspaceDir: collections.dir,
		projectId: projects.activeId,
		settings: req.settings ?? null
	};
}
