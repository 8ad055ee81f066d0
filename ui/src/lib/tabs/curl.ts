// Pasting a curl command on the welcome area.
import { importCurl } from '$lib/ipc';
import { errorText } from '$lib/app/toast';
import type { Request } from './request';

export const isCurlCommand = (text: string) => /^\s*(?:\$\s*)?curl(?:\.exe)?\s/i.test(text);

/** Turns a curl command into requests; the error text is the user's message. */
export async function requestsFromCurl(text: string): Promise<{ requests: Request[] } | { error: string }> {
	try {
		const answer = await importCurl<Request[] | Request>(text);
		return { requests: Array.isArray(answer) ? answer : [answer] };
	} catch (error) {
		return { error: `Couldn't parse that curl command: ${errorText(error)}` };
	}
}
