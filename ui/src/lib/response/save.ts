// Saving the body the native side keeps for a reply, and its proposed file name.
import { pickSavePath, saveResponseBody } from '$lib/ipc';
import { couldNotText, failedText, toast } from '$lib/app/toast';
import type { SendResponse } from '$lib/send/types';
import { formatSize } from './format';

const EXTENSIONS: Record<string, string> = {
	'application/json': 'json',
	'application/xml': 'xml',
	'application/javascript': 'js',
	'application/x-javascript': 'js',
	'text/javascript': 'js',
	'application/pdf': 'pdf',
	'application/zip': 'zip',
	'application/gzip': 'gz',
	'application/x-gzip': 'gz',
	'application/x-tar': 'tar',
	'application/x-7z-compressed': '7z',
	'application/wasm': 'wasm',
	'application/octet-stream': 'bin',
	'application/x-protobuf': 'bin',
	'application/protobuf': 'bin',
	'application/grpc': 'bin',
	'application/msword': 'doc',
	'application/vnd.openxmlformats-officedocument.wordprocessingml.document': 'docx',
	'application/vnd.ms-excel': 'xls',
	'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet': 'xlsx',
	'application/yaml': 'yaml',
	'application/x-yaml': 'yaml',
	'application/x-ndjson': 'ndjson',
	'application/ndjson': 'ndjson',
	'text/plain': 'txt',
	'text/event-stream': 'txt',
	'text/html': 'html',
	'text/csv': 'csv',
	'text/css': 'css',
	'text/markdown': 'md',
	'image/png': 'png',
	'image/jpeg': 'jpg',
	'image/gif': 'gif',
	'image/webp': 'webp',
	'image/avif': 'avif',
	'image/bmp': 'bmp',
	'image/tiff': 'tiff',
	'image/x-icon': 'ico',
	'image/vnd.microsoft.icon': 'ico',
	'image/heic': 'heic',
	'image/svg+xml': 'svg',
	'audio/mpeg': 'mp3',
	'audio/mp4': 'm4a',
	'audio/ogg': 'ogg',
	'audio/wav': 'wav',
	'audio/x-wav': 'wav',
	'audio/webm': 'weba',
	'audio/flac': 'flac',
	'video/mp4': 'mp4',
	'video/webm': 'webm',
	'video/ogg': 'ogv',
	'video/quicktime': 'mov',
	'video/x-matroska': 'mkv',
	'font/woff2': 'woff2',
	'font/woff': 'woff',
	'font/ttf': 'ttf'
};

export function extensionFor(contentType: string | null | undefined): string | null {
	const type = (contentType ?? '').split(';')[0]!.trim().toLowerCase();
	if (EXTENSIONS[type]) return EXTENSIONS[type];
	if (type.endsWith('+json')) return 'json';
	if (type.endsWith('+xml')) return 'xml';
	if (type.startsWith('text/')) return 'txt';
	return null;
}

function lastSegment(url: string): string {
	let path: string;
	try {
		path = new URL(url).pathname;
	} catch {
		path = url.split(/[?#]/)[0]!;
	}
	const segment = path.split('/').filter((s) => s !== '').pop() ?? '';
	try {
		return decodeURIComponent(segment);
	} catch {
		return segment;
	}
}

/** A file's base name made safe on every platform. */
export function sanitizeFileName(name: string): string {
	return [
		...name
			.replace(/[/\\]/g, '-')
			// eslint-disable-next-line no-control-regex
			.replace(/[<>:"|?*\u0000-\u001f\u007f]/g, '')
			.replace(/\s+/g, ' ')
			.replace(/^[. ]+|[. ]+$/g, '')
	]
		.slice(0, 80)
		.join('');
}

/** The proposed file name from the dispatched URL and the reply's content type. */
export function defaultFileName(url: string, contentType: string | null | undefined): string {
	const base = sanitizeFileName(lastSegment(url));
	const ext = extensionFor(contentType);
	if (base === '') return ext ? `response.${ext}` : 'response';
	if (!ext) return base;
	const stem = base.replace(/\.(?=[a-z0-9]{1,5}$)[a-z0-9]*[a-z][a-z0-9]*$/i, '');
	return stem.toLowerCase().endsWith(`.${ext}`) ? stem : `${stem}.${ext}`;
}

export const headerValue = (headers: Record<string, string> | null | undefined, name: string) =>
	Object.entries(headers ?? {}).find(([k]) => k.toLowerCase() === name)?.[1] ?? null;

/** Why saving is unavailable, or null when it can be offered. */
export function saveBlocker(response: SendResponse | null, sendId: string | null | undefined): string | null {
	if (!response) return 'No response yet.';
	if (sendId == null) return 'Saving works in the docked response panel, not in a detached window.';
	if (response.savable !== true)
		return "The backend isn't holding this response's bytes — it was over the 32 MB keep ceiling, or it was assembled here (a completed SSE stream) rather than buffered by the engine.";
	return null;
}

/** Replaceable where the save dialog cannot be driven (automation). */
export const saveDialog = { pick: pickSavePath };

export async function saveResponse(response: SendResponse, sendId: string): Promise<void> {
	const name = defaultFileName(response.sentRequest?.url ?? '', headerValue(response.headers, 'content-type'));
	let path: string | null;
	try {
		path = await saveDialog.pick('Save response', name);
	} catch (error) {
		toast.error(couldNotText('open the save dialog', error));
		return;
	}
	if (path === null) return;
	try {
		const bytes = await saveResponseBody(sendId, path);
		const file = path.split(/[/\\]/).pop() ?? path;
		toast.success(`Saved ${bytes.toLocaleString()} bytes (${formatSize(bytes)}) to ${file}`);
	} catch (error) {
		toast.error(failedText('Save', error));
	}
}
