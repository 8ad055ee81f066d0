// A view whose code loads the first time it is shown, so that what a fresh window never shows
// costs it nothing; once loaded it shows at once, as an imported one does.
import type { Component, ComponentProps } from 'svelte';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type AnyComponent = Component<any>;

/** A view's props; a view without any takes none beside the loader. */
export type ViewProps<C extends AnyComponent> = ComponentProps<C> extends Record<string, never> ? object : ComponentProps<C>;

export interface LazyView<C extends AnyComponent = AnyComponent> {
	/** The component once its code is in. */
	readonly loaded: C | null;
	load(): Promise<C>;
}

export function lazyView<C extends AnyComponent>(importer: () => Promise<{ default: C }>): LazyView<C> {
	let pending: Promise<C> | null = null;
	const view: { loaded: C | null; load(): Promise<C> } = {
		loaded: null,
		load() {
			pending ??= importer().then(
				(module) => (view.loaded = module.default),
				(error) => {
					// A failed load is tried again the next time the view is shown.
					pending = null;
					throw error;
				}
			);
			return pending;
		}
	};
	return view;
}

export interface FirstUse {
	readonly view: LazyView;
	/** Whether `wanted` has held once: from then on the view stays mounted. */
	readonly used: boolean;
}

/**
 * A view that loads and mounts the first time `wanted` holds (a dialog opening) and stays
 * mounted from then on, as an imported one does.
 */
export function onFirstUse(wanted: () => boolean, importer: () => Promise<{ default: AnyComponent }>): FirstUse {
	const view = lazyView(importer);
	let used = false;
	return {
		view,
		get used() {
			return (used ||= wanted());
		}
	};
}
