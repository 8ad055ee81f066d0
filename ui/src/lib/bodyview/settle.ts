// A large body's parse and pretty text, as the settle worker makes them.
import { tryJson } from './classify';
import { lineStarts } from './pretty';

export interface Settled {
	/** Whether the body parsed as JSON. */
	json: boolean;
	/** The parsed body written out two spaces a level. */
	pretty: string | null;
	/** Where each line of `pretty` starts. */
	starts: Int32Array | null;
}

export function settleBody(body: string): Settled {
	const parsed = tryJson(body);
	if (parsed === undefined) return { json: false, pretty: null, starts: null };
	const pretty = JSON.stringify(parsed.value, null, 2) ?? '';
	return { json: true, pretty, starts: lineStarts(pretty) };
}
