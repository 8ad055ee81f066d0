// The toaster and its code load with the first toast: a window that never shows one never
// evaluates them (their stylesheet and their part of the page's start-up memory).
import { tick } from 'svelte';

type Sonner = typeof import('svelte-sonner');

class ToasterLoader {
	/** svelte-sonner once a toast asked for it: the layout mounts its toaster from then on. */
	module = $state.raw<Sonner | null>(null);
	#pending: Promise<Sonner> | null = null;

	/** svelte-sonner with the toaster mounted, so that its live region is in the page before the toast is. */
	load(): Promise<Sonner> {
		this.#pending ??= import('svelte-sonner').then(
			async (module) => {
				this.module = module;
				await tick();
				return module;
			},
			(error: unknown) => {
				// A failed load is tried again by the next toast.
				this.#pending = null;
				throw error;
			}
		);
		return this.#pending;
	}

	/** Shows a toast through svelte-sonner's own calls, once they are in. */
	show(act: (sonner: Sonner['toast']) => void): void {
		this.load().then(
			(module) => act(module.toast),
			(error: unknown) => console.error(error)
		);
	}
}

export const toaster = new ToasterLoader();
