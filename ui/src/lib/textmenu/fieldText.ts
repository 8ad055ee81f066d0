// Text helpers of the text-field context menu: names for variables, percent-encoding and where
// the menu goes.
export function sanitizeIdentifier(text: string): string {
	const cleaned = text.trim().replace(/[^A-Za-z0-9_]+/g, '_').replace(/^_+|_+$/g, '');
	return /^[0-9]/.test(cleaned) ? `_${cleaned}` : cleaned;
}

/** apiKey → API_KEY */
export const secretNameOf = (text: string) => sanitizeIdentifier(text).replace(/([a-z0-9])([A-Z])/g, '$1_$2').toUpperCase();

const GUESS_WINDOW = 160;
const SCHEME = String.raw`(?:(?:Bearer|Basic|Token|Digest)\s+)?`;
const GUESSES = [
	new RegExp(String.raw`"([A-Za-z_$][\w$-]*)"\s*:\s*"?\s*${SCHEME}$`),
	new RegExp(String.raw`([A-Za-z_$][\w$.-]*)\s*[:=]\s*["']?\s*${SCHEME}$`)
];

/** A name for the selected value from the text just before it: a JSON key or an assignment. */
export function guessVariableName(before: string): string | null {
	const tail = before.slice(-GUESS_WINDOW);
	for (const pattern of GUESSES) {
		const match = pattern.exec(tail);
		if (match) {
			const name = sanitizeIdentifier(match[1]!);
			if (name) return name;
		}
	}
	return null;
}

/** Percent-encodes every character outside the unreserved set, as UTF-8 bytes. */
export function urlEncode(text: string): string | null {
	try {
		return encodeURIComponent(text).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
	} catch {
		return null;
	}
}

/** The decoded text, or null when it is not valid percent-encoding. */
export function urlDecode(text: string): string | null {
	try {
		return decodeURIComponent(text);
	} catch {
		return null;
	}
}

export const MENU_WIDTH_ROOM = 220;
export const MENU_HEIGHT_ROOM = 280;

/** The menu at the pointer, kept clear of the window's right and bottom edges. */
export function menuPosition(x: number, y: number, width: number, height: number): { x: number; y: number } {
	return { x: Math.max(0, Math.min(x, width - MENU_WIDTH_ROOM)), y: Math.max(0, Math.min(y, height - MENU_HEIGHT_ROOM)) };
}

