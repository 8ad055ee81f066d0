// The main window's navigator, tied to the left region.
import { NavigatorState } from '$lib/layout/navigator.svelte';
import { regions } from '$lib/layout/regions.svelte';

export const navigator = new NavigatorState(() => regions.open('left', true));
