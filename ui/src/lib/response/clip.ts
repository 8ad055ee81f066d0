// Copying and pinning from the response panel, with its toasts.
import { toast } from '$lib/app/toast';
import { pinboard } from '$lib/layout/pinboard.svelte';
import { copyText } from '$lib/shell/menu';

export async function copyAndToast(text: string): Promise<boolean> {
	const ok = await copyText(text);
	if (ok) toast.success('Copied to clipboard');
	else toast.error('Copy failed');
	return ok;
}

/** Copies a value and pins it; the toast names both. */
export async function pinValue(value: string, label: string, source: string | null | undefined): Promise<void> {
	pinboard.add(value, label, source ?? undefined);
	if (await copyText(value)) toast.success('Copied & pinned');
	else toast.error('Copy failed');
}
