// The GraphQL editor's introspect action: the schema of its URL, kept for completion.
import { environments } from '$lib/env/environments.svelte';
import { graphqlIntrospect } from '$lib/ipc';
import { projects } from '$lib/projects/projects.svelte';
import { graphqlSchemas, setGraphqlCompletionSchema, type GraphqlSchema } from './graphqlCompletion';

/** Introspects `url` with the request's headers and the active variables; throws the command's error. */
export async function introspectForEditor(url: string, headers: Record<string, string> | undefined): Promise<void> {
	const answer = await graphqlIntrospect<{ schema: GraphqlSchema }>(url, {
		headers: headers ?? {},
		envVariables: environments.activeVariables,
		workspaceDir: projects.active?.folder ?? null,
		projectId: projects.activeId ?? null
	});
	graphqlSchemas.put(url, answer.schema);
	setGraphqlCompletionSchema(answer.schema);
}

/** The editor's URL changed: complete from that URL's schema, if it was introspected. */
export function markGraphqlUrl(url: string): void {
	setGraphqlCompletionSchema(graphqlSchemas.get(url));
}
