// What a response body is: its type, the previews it offers, and how much of it the page may render.
export type PreviewKind = 'image' | 'pdf' | 'audio' | 'video' | 'html' | 'hex' | 'base64';

export const PREVIEW_LABELS: Record<PreviewKind, string> = {
	image: 'Image',
	pdf: 'PDF',
	audio: 'Audio',
	video: 'Video',
	html: 'Rendered',
	hex: 'Hex',
	base64: 'Base64'
};

export interface BodyClass {
	mime: string;
	views: PreviewKind[];
	source: 'text' | 'bytes' | 'none';
	tooLarge: boolean;
}

const TEXT_TYPES = new Set([
	'application/json',
	'application/xml',
	'application/javascript',
	'application/ecmascript',
	'application/x-javascript',
	'application/graphql',
	'application/graphql-response+json',
	'application/x-ndjson',
	'application/ndjson',
	'application/x-www-form-urlencoded',
	'application/yaml',
	'application/x-yaml',
	'application/sql',
	'application/x-sh',
	'image/svg+xml'
]);

export const isTextType = (mime: string) =>
	mime.startsWith('text/') || mime.endsWith('+json') || mime.endsWith('+xml') || TEXT_TYPES.has(mime);

export const normaliseMime = (contentType: string | undefined) => (contentType ?? '').split(';')[0]!.trim().toLowerCase();

/** The content type among headers whose names come in any case. */
export function contentTypeOf(headers: Record<string, string>): string {
	for (const [name, value] of Object.entries(headers)) if (name.toLowerCase() === 'content-type') return value;
	return '';
}

function mediaKind(mime: string): PreviewKind | null {
	if (mime.startsWith('image/')) return 'image';
	if (mime === 'application/pdf') return 'pdf';
	if (mime.startsWith('audio/')) return 'audio';
	if (mime.startsWith('video/')) return 'video';
	return null;
}

/** `lossy` is whether the body holds U+FFFD, when that is known without a scan. */
export function classifyBody(contentType: string, body: string, hasBytes: boolean, lossy = body.includes('\uFFFD')): BodyClass {
	const mime = normaliseMime(contentType);
	const views: PreviewKind[] = [];
	if (hasBytes) {
		const media = mediaKind(mime);
		if (media) views.push(media);
		views.push('hex', 'base64');
	} else if (body !== '' && !lossy) {
		if (mime === 'image/svg+xml') views.push('image');
		if (mime === 'text/html' || mime === 'application/xhtml+xml') views.push('html');
	}
	const tooLarge = (!hasBytes && lossy) || (mime !== '' && !isTextType(mime) && body !== '' && !hasBytes);
	return { mime, views, source: hasBytes ? 'bytes' : body === '' ? 'none' : 'text', tooLarge };
}

export const hasPreview = (c: BodyClass) => c.views.length > 0 || c.tooLarge;
export const isNotText = (c: BodyClass) => c.source === 'bytes' || c.tooLarge;

/** Bytes a base64 text decodes to, ignoring characters outside the alphabet. */
export function base64Length(base64: string): number {
	const clean = base64.replace(/[^A-Za-z0-9+/=]/g, '');
	const fill = clean.endsWith('==') ? 2 : clean.endsWith('=') ? 1 : 0;
	return Math.max(0, Math.floor((clean.length / 4) * 3) - fill);
}

export function utf8Length(text: string): number {
	// The regular expression scans a large ASCII body many times faster than the loop.
	if (!/[^\x00-\x7f]/.test(text)) return text.length;
	let bytes = 0;
	for (let i = 0; i < text.length; i++) {
		const code = text.charCodeAt(i);
		if (code < 0x80) bytes += 1;
		else if (code < 0x800) bytes += 2;
		else if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
			bytes += 4;
			i += 1;
		} else bytes += 3;
	}
	return bytes;
}

export const bodySize = (body: string, bodyBase64: string | null | undefined) =>
	bodyBase64 != null ? base64Length(bodyBase64) : utf8Length(body);

export const PRETTY_LIMIT = 2_000_000;
/** From this size a body shows its first rows before it is parsed. */
export const FIRST_ROWS_FROM = 256 * 1024;
export const RENDER_ANYWAY_LIMIT = 32_000_000;

export type SizeGate = 'open' | 'ask' | 'never';

export const sizeGate = (size: number): SizeGate =>
	size <= PRETTY_LIMIT ? 'open' : size <= RENDER_ANYWAY_LIMIT ? 'ask' : 'never';

export const GATE_REASONS: Record<Exclude<SizeGate, 'open'>, string> = {
	ask: 'Pretty-printing and folding this body means parsing it, re-serialising it and building a row per line — enough to freeze the window at this size. The raw text is below.',
	never:
		'Too large to pretty-print at all: parsing it would cost several times its own size in memory before the first row is drawn. The raw text is below; Save it to inspect it properly.'
};

/** "{n} B", "{x.x} kB" or "{x.x} MB". */
export function formatSize(bytes: number): string {
	if (bytes < 1024) return `${bytes} B`;
	if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} kB`;
	return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function notTextMessage(mime: string): string {
	return `This response isn't text${mime ? ` — ${mime}` : ''}. Showing it as text would corrupt it, so the bytes are in the Preview tab instead.`;
}

/** Parsed JSON, or undefined for text that isn't JSON. */
export function tryJson(text: string): { value: unknown } | undefined {
	const trimmed = text.trimStart();
	if (trimmed === '' || !'{["-0123456789tfn'.includes(trimmed[0]!)) return undefined;
	try {
		return { value: JSON.parse(text) as unknown };
	} catch {
		return undefined;
	}
}
