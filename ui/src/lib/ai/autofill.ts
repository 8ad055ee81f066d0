import type { AcceptedBody } from '$lib/history/acceptedBodies';
import type { DraftedBody } from './draft';
import { acceptedBodiesText } from './samples';

/** The filled body; `dropped` names what the native side left out (a content type that cannot be sent). */
export type FilledBody = DraftedBody & { dropped?: string[] };

export type FillBody = (args: { model: string; method: string; url: string; currentBody: string | null; context: string | null }) => Promise<FilledBody>;

/** The OpenAPI excerpt and the earlier bodies, whichever there are, as one context text. */
export function autofillContext(payload: string | null, samples: AcceptedBody[], now = Date.now()): string | null {
	const parts = [payload ?? '', acceptedBodiesText(samples, now)].filter((part) => part !== '');
	return parts.length > 0 ? parts.join('\n\n') : null;
}

/** The body that the model wrote for the request; the caller puts it into the editor. */
export async function fillBody(
	fill: FillBody,
	request: { model: string; method: string; url: string; content: string },
	payload: string | null,
	samples: AcceptedBody[]
): Promise<FilledBody> {
	const filled = await fill({
		model: request.model,
		method: request.method,
		url: request.url,
		context: autofillContext(payload, samples),
		currentBody: request.content === '' ? null : request.content
	});
	const dropped = Array.isArray(filled.dropped) ? filled.dropped.filter((d) => typeof d === 'string') : [];
	return { contentType: filled.contentType || 'application/json', content: filled.content, ...(dropped.length > 0 ? { dropped } : {}) };
}
