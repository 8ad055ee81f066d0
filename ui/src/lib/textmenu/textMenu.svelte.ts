// What the text-field context menu remembers while open and which entries it enables.
export type MenuEntryId = 'cut' | 'copy' | 'paste' | 'selectAll' | 'urlEncode' | 'urlDecode' | 'setVariable';

export interface MenuTarget {
	/** An input or text area, rather than another editable element. */
	isField: boolean;
	readOnly: boolean;
	hasSelection: boolean;
}

export function enabledEntries(target: MenuTarget): Record<MenuEntryId, boolean> {
	const writableField = target.isField && !target.readOnly;
	const editSelection = writableField && target.hasSelection;
	return {
		cut: target.hasSelection && !target.readOnly,
		copy: target.hasSelection,
		paste: writableField,
		selectAll: true,
		urlEncode: editSelection,
		urlDecode: editSelection,
		setVariable: editSelection
	};
}

export type EditableField = HTMLInputElement | HTMLTextAreaElement;

export interface OpenMenu extends MenuTarget {
	element: HTMLElement;
	start: number;
	end: number;
	x: number;
	y: number;
}

export class TextMenuState {
	menu = $state<OpenMenu | null>(null);
	close(): void {
		this.menu = null;
	}
}

export const textMenu = new TextMenuState();

/** Replaces the range with the text, selects it and tells the owning view as if typed. */
export function replaceRange(field: EditableField, start: number, end: number, text: string): void {
	field.value = field.value.slice(0, start) + text + field.value.slice(end);
	field.setSelectionRange(start, start + text.length);
	field.dispatchEvent(new Event('input', { bubbles: true }));
	field.focus();
}
