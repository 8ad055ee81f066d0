// The page's four kinds of toast and the two phrasings of a failure.
import { toaster } from './toaster.svelte';

export type ToastKind = 'success' | 'error' | 'warning' | 'info';
export type ToastSink = (kind: ToastKind, message: string, description?: string) => void;

let sink: ToastSink = (kind, message, description) =>
	toaster.show((sonner) => sonner[kind](message, description === undefined ? undefined : { description }));

/** Replaces where toasts go (tests); returns the previous sink. */
export function setToastSink(next: ToastSink): ToastSink {
	const previous = sink;
	sink = next;
	return previous;
}

export const toast = {
	success: (message: string, description?: string) => sink('success', message, description),
	error: (message: string) => sink('error', message),
	warning: (message: string, description?: string) => sink('warning', message, description),
	info: (message: string) => sink('info', message)
};

export const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/** "{what} failed: {error}" */
export const failedText = (what: string, error: unknown) => `${what} failed: ${errorText(error)}`;

/** "Could not {what}: {error}" */
export const couldNotText = (what: string, error: unknown) => `Could not ${what}: ${errorText(error)}`;
