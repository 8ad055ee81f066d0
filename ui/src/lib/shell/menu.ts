// Shared classes of the page's menus and small buttons.
export const menuContent =
	'z-50 min-w-44 rounded-md border border-border bg-popover p-1 text-xs text-popover-foreground shadow-lg outline-none';
export const menuItem =
	'flex cursor-default select-none items-center gap-2 rounded px-2 py-1.5 outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:opacity-50';
export const menuSeparator = 'my-1 h-px bg-border';
export const menuHeading = 'px-2 py-1 text-[0.7rem] font-medium text-muted-foreground';
export const iconButton =
	'inline-flex items-center justify-center rounded p-1 text-muted-foreground hover:bg-accent hover:text-accent-foreground disabled:opacity-50';
export const button =
	'inline-flex items-center gap-1.5 rounded-md border border-border px-2.5 py-1 text-xs hover:bg-accent disabled:opacity-50';
export const primaryButton =
	'inline-flex items-center gap-1.5 rounded-md bg-primary px-2.5 py-1 text-xs text-primary-foreground hover:opacity-90 disabled:opacity-50';
export const ghostButton = 'inline-flex items-center rounded-md px-2.5 py-1 text-xs hover:bg-accent disabled:opacity-50';
export const input =
	'rounded-md border border-input bg-background px-2 py-1 text-xs outline-none focus:ring-1 focus:ring-ring';

/** A tab of a section strip, underlined while selected. */
export const tabButton = (selected: boolean) =>
	`-mb-px shrink-0 border-b-2 px-2 py-1.5 ${selected ? 'border-primary text-foreground' : 'border-transparent text-muted-foreground hover:text-foreground'}`;

/** Copies a text; false when the clipboard refused. */
export async function copyText(text: string): Promise<boolean> {
	try {
		await navigator.clipboard.writeText(text);
		return true;
	} catch {
		return false;
	}
}
