// `mrv.` completion in scripts: which text asks for it, and what each library entry offers.

export interface LibraryEntry {
	name: string;
	signature: string;
	summary: string;
	detail?: string[];
	snippet?: string;
}

/** The dotted name in progress after `mrv.`, or null when the text does not end in one. */
export function mrvNameInProgress(before: string): string | null {
	// `mrv` must start a name: not the tail of a longer one nor a member of something else.
	const match = /(?:^|[^\w$.])mrv\.([\w$.]*)$/.exec(before);
	return match ? match[1]! : null;
}

/** The `mrv.` dotted name a word ends, given the line and the word's end column (0-based). */
export function mrvNameAt(line: string, end: number): string | null {
	const match = /(?:^|[^\w$.])mrv\.([\w$.]+)$/.exec(line.slice(0, end));
	return match ? match[1]! : null;
}

export const entryDocumentation = (e: LibraryEntry) => [e.summary, ...(e.detail ?? [])].join('\n\n');

let library: LibraryEntry[] = [];

/** The scripting runtime's table, once the page has it. */
export function setScriptLibrary(entries: LibraryEntry[]): void {
	library = entries;
}

export const scriptLibrary = () => library;
