import type { AcceptedBody } from '$lib/history/acceptedBodies';
import type { DraftedBody } from './draft';
import { acceptedBodiesText } from './samples';

export type FillBody = (args: { model: string; method: string; url: string; currentBody: string | null; context: string | null }) => Promise<DraftedBody>;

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
): Promise<DraftedBody> {
	const filled = await fill({
		model: request.model,
		method: request.method,
		url: request.url,
		context: autofillContext(payload, samples),
		currentBody: request.content === '' ? null : request.content
	});
	return { contentType: filled.contentType || 'application/json', content: filled.content };
}
