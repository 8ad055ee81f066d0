// The code editor's colour theme "morvane", made from the page's style variables.
export const EDITOR_THEME = 'morvane';

export interface EditorThemeData {
	base: 'vs' | 'vs-dark';
	inherit: true;
	rules: { token: string; foreground: string; fontStyle?: string }[];
	colors: Record<string, string>;
}

/** `color` answers a variable as "#rrggbb". */
export function editorThemeData(color: (variable: string) => string, dark: boolean): EditorThemeData {
	const bare = (variable: string) => color(variable).slice(1);
	return {
		base: dark ? 'vs-dark' : 'vs',
		inherit: true,
		rules: [
			{ token: 'comment', foreground: bare('--muted-foreground') },
			{ token: 'type', foreground: bare('--muted-foreground') },
			{ token: 'keyword', foreground: bare('--primary'), fontStyle: 'bold' },
			{ token: 'variable', foreground: bare('--primary') },
			{ token: 'string', foreground: bare('--foreground') }
		],
		colors: {
			'editor.background': color('--background'),
			'editor.foreground': color('--foreground'),
			'editorLineNumber.activeForeground': color('--foreground'),
			'editorCursor.foreground': color('--foreground'),
			'editorLineNumber.foreground': color('--muted-foreground'),
			'editor.lineHighlightBackground': color('--muted'),
			'editor.selectionBackground': color('--accent'),
			'editorWidget.background': color('--card'),
			'editorWidget.border': color('--border')
		}
	};
}

const hex = (n: number) => n.toString(16).padStart(2, '0');

/** Any CSS colour as "#rrggbb", through a 1×1 canvas; alpha is dropped. */
export function cssColorToHex(value: string): string {
	const canvas = document.createElement('canvas');
	canvas.width = canvas.height = 1;
	const context = canvas.getContext('2d', { willReadFrequently: true });
	if (!context) return '#000000';
	context.fillStyle = '#000000';
	context.fillStyle = value;
	context.fillRect(0, 0, 1, 1);
	const [r, g, b] = context.getImageData(0, 0, 1, 1).data;
	return `#${hex(r ?? 0)}${hex(g ?? 0)}${hex(b ?? 0)}`;
}

/** The theme for the document as it is styled now. */
export function currentEditorTheme(): EditorThemeData {
	const root = document.documentElement;
	const style = getComputedStyle(root);
	return editorThemeData((v) => cssColorToHex(style.getPropertyValue(v).trim()), root.classList.contains('dark'));
}
