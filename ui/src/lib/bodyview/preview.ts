// Previews of a body: the sandboxed HTML document, image sources, hex rows and base64 text.
export const HTML_PREVIEW_LIMIT = 2_000_000;
export const HEX_STEP = 16 * 1024;
export const BASE64_LIMIT = 500_000;

export const BLOCK_REMOTE_POLICY =
	"default-src 'none'; img-src data: blob:; media-src data: blob:; style-src 'unsafe-inline'; font-src data:";

// A link element, its attributes read as the parser does (a quoted value may hold ">"), to the
// end of the text when it never closes.
const LINK_TAG = /<link(?=[\t\n\f\r />])(?:[^>"']|"[^"]*"|'[^']*')*>?/gi;

/**
 * The text without link elements. Resource hints (preconnect, dns-prefetch, prefetch, preload,
 * modulepreload, prerender) open connections that no fetch directive of the policy governs, and
 * the policy lets no linked stylesheet, icon or font through anyway, so every link goes. Repeated
 * until none is left, so removing one cannot join the text around it into another.
 */
export function withoutLinks(doc: string): string {
	for (;;) {
		const next = doc.replace(LINK_TAG, '');
		if (next === doc) return doc;
		doc = next;
	}
}

/**
 * The document the sandboxed frame shows: the body cut to the limit, with the blocking policy when
 * asked. The policy goes first, where no comment, attribute or title of the body can hold it: the
 * parser puts a leading meta in the head it makes. Only a leading doctype goes before it, which
 * ends at its first ">" whatever it holds, and keeps the document out of quirks mode. Blocking also
 * takes every link element out.
 */
export function htmlPreviewDocument(body: string, blockRemote: boolean) {
	const truncated = body.length > HTML_PREVIEW_LIMIT;
	let doc = truncated ? body.slice(0, HTML_PREVIEW_LIMIT) : body;
	if (blockRemote) {
		doc = withoutLinks(doc);
		const meta = `<meta http-equiv="Content-Security-Policy" content="${BLOCK_REMOTE_POLICY}">`;
		const doctype = /^\uFEFF?[\t\n\f\r ]*<!doctype[^>]*>/i.exec(doc);
		const at = doctype ? doctype[0].length : 0;
		doc = doc.slice(0, at) + meta + doc.slice(at);
	}
	return { doc, truncated };
}

export function htmlCaption(blockRemote: boolean, truncated: boolean): string {
	return (
		'Sandboxed: scripts, event handlers, forms, popups, downloads and same-origin access are all blocked, so nothing in this response runs.' +
		(blockRemote ? ' External images, styles and fonts are blocked too.' : ' External images, styles and fonts are being fetched from the network.') +
		(truncated ? ' Truncated to the first 2 MB.' : '') +
		' The Raw tab has the source.'
	);
}

const MIME_FORM = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+\/[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;

export const imageDataUrl = (mime: string, base64: string) =>
	`data:${MIME_FORM.test(mime) ? mime : 'application/octet-stream'};base64,${base64.replace(/[^A-Za-z0-9+/=]/g, '')}`;

export const svgDataUrl = (text: string) => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(text)}`;

/** The bytes of a base64 text, or null when it doesn't decode. */
export function decodeBase64(base64: string): Uint8Array | null {
	try {
		const binary = atob(base64.replace(/[^A-Za-z0-9+/=]/g, ''));
		const bytes = new Uint8Array(binary.length);
		for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
		return bytes;
	} catch {
		return null;
	}
}

const hex2 = (n: number) => n.toString(16).padStart(2, '0');

/** Rows of 16 bytes: offset, the bytes in hex with a gap after the eighth, and the printable characters. */
export function hexRows(bytes: Uint8Array, shown: number): string[] {
	const end = Math.min(bytes.length, shown);
	const rows: string[] = [];
	for (let at = 0; at < end; at += 16) {
		const chunk = bytes.subarray(at, Math.min(at + 16, end));
		const cells = Array.from(chunk, hex2);
		const left = cells.slice(0, 8).join(' ');
		const right = cells.slice(8).join(' ');
		const hex = (right ? `${left}  ${right}` : left).padEnd(16 * 3, ' ');
		const text = Array.from(chunk, (b) => (b >= 32 && b <= 126 ? String.fromCharCode(b) : '.')).join('');
		rows.push(`${at.toString(16).padStart(8, '0')}  ${hex} ${text}`);
	}
	return rows;
}

export const hexShownBytes = (hexShown: number) => Math.max(hexShown, HEX_STEP);
