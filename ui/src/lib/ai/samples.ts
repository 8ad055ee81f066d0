import type { AcceptedBody } from '$lib/history/acceptedBodies';

const plural = (n: number, unit: string) => `${n} ${unit}${n === 1 ? '' : 's'} ago`;

function age(ms: number): string {
	const seconds = Math.round(ms / 1000);
	if (seconds < 60) return 'just now';
	const minutes = Math.round(seconds / 60);
	if (minutes < 60) return `${minutes} min ago`;
	const hours = Math.round(minutes / 60);
	if (hours < 24) return plural(hours, 'hour');
	const days = Math.round(hours / 24);
	if (days < 30) return plural(days, 'day');
	return plural(Math.round(days / 30), 'month');
}

/** One line about a sample: its age, who sent it, its status and its tests. */
export function sampleSummary(sample: AcceptedBody, now = Date.now()): string {
	const client = sample.client ?? (sample.source !== 'ui' ? sample.source : 'you');
	const parts = [age(now - sample.at), client, String(sample.status)];
	if (sample.tests) parts.push(`${sample.tests.passed}/${sample.tests.total} tests`);
	return parts.join(' · ');
}

/** The samples as the AI body fill sends them: the best three, each under a numbered line. */
export function acceptedBodiesText(samples: AcceptedBody[], now = Date.now()): string {
	if (samples.length === 0) return '';
	const lines = samples
		.slice(0, 3)
		.map((s, i) => `--- accepted body ${i + 1} (${sampleSummary(s, now)}; ${s.body.contentType}) ---\n${s.body.content}`);
	return [
		'Previously accepted bodies for this endpoint (real 2xx sends, secrets replaced with {{placeholders}} — reuse their shape and realistic values):',
		...lines
	].join('\n');
}
