// The approval card's countdown; only shown, the native side decides when a call expires.

export function countdown(at: number, timeoutSecs: number, now: number): { text: string; urgent: boolean; fraction: number } {
	const total = timeoutSecs * 1000;
	const left = Math.min(timeoutSecs, Math.max(0, Math.ceil((at + total - now) / 1000)));
	const text = `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`;
	return { text, urgent: left <= 15, fraction: total > 0 ? Math.min(1, (left * 1000) / total) : 0 };
}
