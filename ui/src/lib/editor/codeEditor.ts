type EditorApi = typeof import('./editorModule');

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
		return import('./editorModule');
	})().catch((error: unknown) => {
		loading = undefined;
		throw error;
	});
	return loading;
}
