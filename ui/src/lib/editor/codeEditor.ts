import { registerGraphqlCompletion } from './graphqlCompletion';
import { EAGER_LANGUAGES, GRAPHQL, registerLanguage } from './languages';
import { registerProviders } from './providers';

export type EditorApi = typeof import('./editorModule');

type EditorScope = typeof globalThis & {
	MonacoEnvironment?: { getWorker(workerId: string, label: string): Worker };
};

let loading: Promise<EditorApi> | undefined;

/**
 * Loads the code editor on first use, once per window. The worker factory goes in first:
 * every worker the editor asks for, whatever the language, runs the one editor worker.
 */
export function loadCodeEditor(): Promise<EditorApi> {
	loading ??= (async () => {
		const { default: EditorWorker } = await import('monaco-editor/editor/editor.worker?worker');
		(globalThis as EditorScope).MonacoEnvironment = {
			getWorker: (_workerId, label) => new EditorWorker({ name: label })
		};
		const monaco = await import('./editorModule');
		for (const lang of EAGER_LANGUAGES) registerLanguage(monaco, lang);
		registerProviders(monaco);
		return monaco;
	})().catch((error: unknown) => {
		loading = undefined;
		throw error;
	});
	return loading;
}

let graphql = false;

/** Registers "graphql" after the editor has loaded; a failure is retried on the next use. */
export async function ensureGraphqlLanguage(): Promise<void> {
	if (graphql) return;
	const monaco = await loadCodeEditor();
	registerLanguage(monaco, GRAPHQL);
	registerGraphqlCompletion(monaco);
	graphql = true;
}
