// The find key ("Find in view") goes to the response's find bar while a response view offers
// find, unless the user is typing in a field elsewhere; otherwise it focuses the navigator filter.

export interface FindClaimant {
	/** The element of the response panel the view sits in. */
	root(): Element | null;
	open(): void;
}

const claimants: FindClaimant[] = [];

/** Registers a view that offers find; the latest registered answers. Returns the release. */
export function claimFind(claimant: FindClaimant): () => void {
	claimants.push(claimant);
	return () => {
		const at = claimants.indexOf(claimant);
		if (at >= 0) claimants.splice(at, 1);
	};
}

interface Focused {
	isContentEditable?: boolean;
	matches?(selector: string): boolean;
}

const isEditable = (el: Focused | null | undefined) => !!el && (el.isContentEditable === true || !!el.matches?.('input, textarea, select'));

/** Opens the response's find when it may take the key; answers whether it did. */
export function openResponseFind(focused: Focused | null | undefined): boolean {
	const claimant = claimants.at(-1);
	if (!claimant) return false;
	const root = claimant.root();
	if (isEditable(focused) && !(root && root.contains(focused as Node))) return false;
	claimant.open();
	return true;
}
