// The request text editor's text: requests written as "###" blocks, and blocks read back.
import type { Body, Request } from '$lib/tabs/request';

const METHODS = new Set(['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS']);

function bodyLines(body: Body | undefined): string[] {
	if (!body) return [];
	if (body.kind === 'multipart') return [`# multipart body (${body.parts?.length ?? 0} fields) — edit in Form mode`];
	if (body.kind === 'file') return [`# file body (${body.filePath || 'no file'}) — edit in Form mode`];
	return [`Content-Type: ${body.contentType}`, '', body.content];
}

export function writeRequestText(requests: Request[]): string {
	return requests
		.map((r) => {
			const query = Object.entries(r.query ?? {}).map(([k, v]) => `${k}=${v}`).join('&');
			const url = query === '' ? r.url : `${r.url}${r.url.includes('?') ? '&' : '?'}${query}`;
			const headers = Object.entries(r.headers ?? {}).map(([k, v]) => `${k}: ${v}`);
			return [`### ${r.name}`, `${r.method} ${url}`, ...headers, ...bodyLines(r.body)].join('\n');
		})
		.join('\n\n');
}

export interface RequestBlock {
	name: string;
	method: string;
	url: string;
	query: Record<string, string>;
	headers: Record<string, string>;
	body?: { contentType: string; content: string };
	startLine: number;
	endLine: number;
	bodyStartLine?: number;
}

function readBlock(lines: string[], start: number, end: number, named: string | null): RequestBlock | null {
	let i = start + (named === null ? 0 : 1);
	while (i <= end && lines[i]!.trim() === '') i++;
	if (i > end) return null;
	const line = lines[i]!.trim();
	const first = line.split(/\s+/)[0]!;
	const method = METHODS.has(first.toUpperCase()) ? first.toUpperCase() : 'GET';
	const target = METHODS.has(first.toUpperCase()) ? line.slice(first.length).trim() : line;
	const mark = target.indexOf('?');
	const url = mark < 0 ? target : target.slice(0, mark);
	const query: Record<string, string> = {};
	if (mark >= 0) {
		for (const pair of target.slice(mark + 1).split('&')) {
			if (pair === '') continue;
			const eq = pair.indexOf('=');
			if (eq < 0) query[pair] = '';
			else query[pair.slice(0, eq)] = pair.slice(eq + 1);
		}
	}
	const headers: Record<string, string> = {};
	let contentType: string | undefined;
	i++;
	for (; i <= end && lines[i]!.trim() !== ''; i++) {
		const text = lines[i]!;
		if (text.trimStart().startsWith('#')) continue;
		const colon = text.indexOf(':');
		if (colon < 0) continue;
		const name = text.slice(0, colon).trim();
		const value = text.slice(colon + 1).trim();
		if (name.toLowerCase() === 'content-type') contentType = value;
		else headers[name] = value;
	}
	const block: RequestBlock = { name: named || `${method} ${target}`, method, url, query, headers, startLine: start, endLine: end };
	const content = lines.slice(i, end + 1).join('\n').trim();
	if (content !== '') {
		block.body = { contentType: contentType ?? 'application/json', content };
		block.bodyStartLine = i + 1;
	}
	return block;
}

export function parseRequestText(text: string): RequestBlock[] {
	const lines = text.split('\n');
	const starts: number[] = [];
	lines.forEach((line, i) => line.startsWith('###') && starts.push(i));
	const blocks: RequestBlock[] = [];
	if (starts[0] !== 0) {
		const end = (starts[0] ?? lines.length) - 1;
		const block = readBlock(lines, 0, end, null);
		if (block) blocks.push(block);
	}
	starts.forEach((start, n) => {
		const end = (starts[n + 1] ?? lines.length) - 1;
		const block = readBlock(lines, start, end, lines[start]!.replace(/^#+/, '').trim());
		if (block) blocks.push(block);
	});
	return blocks;
}

export const blockAtLine = (blocks: RequestBlock[], line: number) => blocks.find((b) => line >= b.startLine && line <= b.endLine) ?? null;

/** The request a block runs; a block without a body keeps the same-named request's non-text body. */
export function blockRequest(block: RequestBlock, documentRequests: Request[]): Request {
	const out: Request = { name: block.name, method: block.method, url: block.url };
	if (Object.keys(block.query).length > 0) out.query = block.query;
	if (Object.keys(block.headers).length > 0) out.headers = block.headers;
	if (block.body) out.body = block.body;
	const same = documentRequests.find((r) => r.name === block.name);
	if (same) {
		if (!block.body && same.body && same.body.kind !== undefined && same.body.kind !== 'text') out.body = same.body;
		if (same.auth) out.auth = same.auth;
		if (same.protocol) out.protocol = same.protocol;
	}
	return out;
}
