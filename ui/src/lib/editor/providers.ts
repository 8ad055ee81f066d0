// Completion and hover that the page adds to its languages, bound to the loaded editor.
import type * as Monaco from 'monaco-editor/editor';
import { settingsCompletions, settingsHover, type KeyDescription } from './settingsKeys';
import { entryDocumentation, mrvNameAt, mrvNameInProgress, scriptLibrary } from './scriptLibrary';

let served: { uri: string; keys: KeyDescription[] } | null = null;

/** The one model the settings completion and hover serve, with its keys. */
export function setSettingsCompletion(uri: string, keys: KeyDescription[]): void {
	served = { uri, keys };
}

export function registerProviders(monaco: typeof Monaco): void {
	const { languages } = monaco;
	languages.registerCompletionItemProvider('json', {
		triggerCharacters: ['"', ':', ' ', '\n'],
		provideCompletionItems(model, position) {
			if (!served || model.uri.toString() !== served.uri) return { suggestions: [] };
			const line = model.getLineContent(position.lineNumber);
			const before = line.slice(0, position.column - 1);
			const suggestions = settingsCompletions(before, model.getValue(), served.keys).map((s) => ({
				label: s.label,
				kind: languages.CompletionItemKind.Property,
				insertText: s.insertText,
				detail: s.detail,
				filterText: s.filterText,
				range: new monaco.Range(position.lineNumber, s.replaceFrom + 1, position.lineNumber, position.column)
			}));
			return { suggestions };
		}
	});
	languages.registerHoverProvider('json', {
		provideHover(model, position) {
			if (!served || model.uri.toString() !== served.uri) return null;
			const line = model.getLineContent(position.lineNumber);
			for (const match of line.matchAll(/"([^"\\]+)"\s*:/g)) {
				const start = match.index! + 1;
				const end = start + match[0].length;
				if (position.column < start || position.column > end) continue;
				const text = settingsHover(match[1]!, served.keys);
				if (!text) return null;
				return { contents: [{ value: text }], range: new monaco.Range(position.lineNumber, start, position.lineNumber, end) };
			}
			return null;
		}
	});
	languages.registerCompletionItemProvider('javascript', {
		triggerCharacters: ['.'],
		provideCompletionItems(model, position) {
			const before = model.getLineContent(position.lineNumber).slice(0, position.column - 1);
			const progress = mrvNameInProgress(before);
			if (progress === null) return { suggestions: [] };
			const range = new monaco.Range(position.lineNumber, position.column - progress.length, position.lineNumber, position.column);
			return {
				suggestions: scriptLibrary().map((e) => ({
					label: e.name,
					kind: e.snippet ? languages.CompletionItemKind.Method : languages.CompletionItemKind.Property,
					detail: `mrv.${e.name}${e.signature}`,
					documentation: entryDocumentation(e),
					insertText: e.snippet ?? e.name,
					insertTextRules: e.snippet ? languages.CompletionItemInsertTextRule.InsertAsSnippet : undefined,
					range
				}))
			};
		}
	});
	languages.registerHoverProvider('javascript', {
		provideHover(model, position) {
			const word = model.getWordAtPosition(position);
			if (!word) return null;
			const name = mrvNameAt(model.getLineContent(position.lineNumber), word.endColumn - 1);
			const entry = name && scriptLibrary().find((e) => e.name === name);
			if (!entry) return null;
			return { contents: [{ value: '```\nmrv.' + entry.name + entry.signature + '\n```' }, { value: entryDocumentation(entry) }] };
		}
	});
}
