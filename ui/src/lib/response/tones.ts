// Colours of the status classes.
import type { StatusTone } from './format';

export const TONE_TEXT: Record<StatusTone, string> = {
	ok: 'text-emerald-500',
	redirect: 'text-amber-500',
	error: 'text-red-500',
	muted: 'text-muted-foreground'
};

export const TONE_BADGE: Record<StatusTone, string> = {
	ok: 'bg-emerald-500/15 text-emerald-500 ring-emerald-500/30',
	redirect: 'bg-amber-500/15 text-amber-500 ring-amber-500/30',
	error: 'bg-red-500/15 text-red-500 ring-red-500/30',
	muted: 'bg-muted text-muted-foreground ring-border'
};
