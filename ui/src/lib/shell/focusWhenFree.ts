// Focus handed to a field by a command that a dialog ran (the palette): the dialog holds the focus
// inside itself until it has closed, and would take it back.

const FRAMES = 60;

/** Focuses the element once no dialog is open, or gives up after about a second. */
export function focusWhenFree(element: HTMLElement, frames = FRAMES): void {
	if (!element.isConnected) return;
	if (frames > 0 && document.querySelector('[role="dialog"]')) {
		requestAnimationFrame(() => focusWhenFree(element, frames - 1));
		return;
	}
	element.focus();
}
