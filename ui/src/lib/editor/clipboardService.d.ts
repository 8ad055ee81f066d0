// The one member of the editor's clipboard service that the page turns off (editorModule.ts).
declare module 'monaco-editor/platform/clipboard/browser/clipboardService' {
	export class BrowserClipboardService {
		installWebKitWriteTextWorkaround(): void;
	}
}
