// Timing marks of the latest send on the page's performance timeline, where the page-send
// benchmark reads them; each send clears the last one's, so they never pile up.
const PHASES = ['send:start', 'send:call', 'send:reply', 'send:shown', 'send:recorded'] as const;
export type SendPhase = (typeof PHASES)[number];

export function markSend(phase: SendPhase): void {
	if (typeof performance === 'undefined' || typeof performance.mark !== 'function') return;
	for (const name of phase === 'send:start' ? PHASES : [phase]) performance.clearMarks(name);
	performance.mark(phase);
}
