// Bodies as text the panel can afford to lay out: pretty JSON below a size, and a cut for large text.

/** Characters laid out at once; a larger body shows its start with a way to show all. */
export const SHOWN_CHARS = 512 * 1024;
const PRETTY_LIMIT = 8 * 1024 * 1024;

export function prettyBody(body: string, contentType: string | null): string {
	const looksJson = /json/i.test(contentType ?? '') || /^\s*[[{]/.test(body.slice(0, 64));
	if (!looksJson || body.length > PRETTY_LIMIT) return body;
	try {
		return JSON.stringify(JSON.parse(body), null, 2);
	} catch {
		return body;
	}
}

export const cut = (text: string, all: boolean) => (all || text.length <= SHOWN_CHARS ? text : text.slice(0, SHOWN_CHARS));
