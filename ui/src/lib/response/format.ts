// The texts of the response panel: sizes, durations, the re-authentication chip, timeline
// phases, the sent request as text and the default tab.
import type { ReauthRecord, ResponseTimings, SendResponse, SentAuth, SentRequest } from '$lib/send/types';

export function formatDuration(ms: number): string {
	return ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

export function formatSize(bytes: number): string {
	if (bytes < 1024) return `${bytes} B`;
	if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} kB`;
	return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** The decoded length of a standard base64 text, without decoding it. */
export function base64Length(text: string): number {
	const trimmed = text.replace(/\s+/g, '');
	const pad = trimmed.endsWith('==') ? 2 : trimmed.endsWith('=') ? 1 : 0;
	return Math.floor((trimmed.length * 3) / 4) - pad;
}

export function utf8Length(text: string): number {
	let n = 0;
	for (let i = 0; i < text.length; i++) {
		const c = text.charCodeAt(i);
		if (c < 0x80) n += 1;
		else if (c < 0x800) n += 2;
		else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
			n += 4;
			i++;
		} else n += 3;
	}
	return n;
}

export const bodySize = (r: Pick<SendResponse, 'body' | 'bodyBase64' | 'bodySize'>) =>
	r.bodySize ?? (r.bodyBase64 ? base64Length(r.bodyBase64) : utf8Length(r.body ?? ''));

export type StatusTone = 'ok' | 'redirect' | 'error' | 'muted';
export function statusTone(status: number): StatusTone {
	if (status >= 200 && status < 300) return 'ok';
	if (status >= 300 && status < 400) return 'redirect';
	if (status >= 400) return 'error';
	return 'muted';
}

const GRPC_CODES = [
	'OK', 'Cancelled', 'Unknown', 'InvalidArgument', 'DeadlineExceeded', 'NotFound', 'AlreadyExists', 'PermissionDenied', 'ResourceExhausted',
	'FailedPrecondition', 'Aborted', 'OutOfRange', 'Unimplemented', 'Internal', 'Unavailable', 'DataLoss', 'Unauthenticated'
];

/**
 * The status a reply shows: a gRPC call's own status ("0 OK", "5 NotFound"), else the HTTP status.
 * The engine answers 200 for a call with a reply and 500 for every other outcome; the code itself
 * travels in "grpc-status", which the transport consumes on success.
 */
export function statusLabel(response: { status: number; headers?: Record<string, string> | null; trailers?: Record<string, string> | null }, protocol: string | undefined): string {
	if (protocol !== 'grpc') return String(response.status);
	const given = response.trailers?.['grpc-status'] ?? response.headers?.['grpc-status'];
	const code = given !== undefined && /^\d+$/.test(given.trim()) ? Number(given.trim()) : response.status === 200 ? 0 : null;
	if (code === null) return String(response.status);
	return `${code} ${GRPC_CODES[code] ?? 'Unknown'}`;
}

/** The sent-as chip's text and hover text. */
export function sentAsChip(auth: SentAuth): { text: string; title: string } {
	const shown = auth.senderLabel || auth.sender || auth.provider;
	const text = auth.senderLabel || auth.sender ? `${shown} · ${auth.provider}` : shown;
	const who = auth.sender || auth.senderLabel || 'authenticated';
	return { text, title: `Sent as ${who} via ${auth.provider}` };
}

/** "{n} second(s)", minutes below an hour, hours below two days, else days. */
export function spokenDuration(ms: number): string {
	const seconds = Math.round(Math.abs(ms) / 1000);
	const [n, unit] =
		seconds < 60
			? [seconds, 'second']
			: seconds < 3600
				? [Math.round(seconds / 60), 'minute']
				: seconds < 48 * 3600
					? [Math.round(seconds / 3600), 'hour']
					: [Math.round(seconds / 86400), 'day'];
	return `${n} ${unit}${n === 1 ? '' : 's'}`;
}

export function reauthChip(r: ReauthRecord): { label: string; detail: string; tone: 'warn' | 'error' } {
	const trigger = String(r.triggeredBy);
	const who = r.sender ? `${r.provider} (as ${r.sender})` : r.provider;
	const age = spokenDuration(r.tokenAgeMs);
	if (!r.resolved) {
		return {
			label: `${trigger} · credential was not the problem`,
			tone: 'error',
			detail: `The ${trigger} came back again with a freshly minted credential from ${who}, so the old one was not why this failed. Look at the request — scope, sender, or the endpoint's own rules.`
		};
	}
	const remaining = r.advertisedRemainingMs;
	if (remaining == null) {
		return {
			label: `${trigger} · credential re-minted`,
			tone: 'warn',
			detail: `${who}'s cached credential was ${age} old and rejected with ${trigger}; a new one was fetched and the retry succeeded. The provider advertises no expiry, so there is no lifetime to compare it against.`
		};
	}
	const left = spokenDuration(remaining);
	if (remaining > 30_000) {
		return {
			label: `${trigger} · token died early`,
			tone: 'warn',
			detail: `${who}'s credential was rejected at ${age} old while still advertising ${left} of life. The retry succeeded, so the token was real — it just did not last as long as it said. If this repeats, this provider's tokens live about ${age}, whatever its expires_in claims.`
		};
	}
	return {
		label: `${trigger} · credential re-minted`,
		tone: 'warn',
		detail: `${who}'s credential was ${age} old and had ${left} of its advertised lifetime left when it was rejected — near enough to its expiry that clock skew explains it. The retry succeeded.`
	};
}

export interface Phase {
	key: 'dns' | 'connect' | 'waiting' | 'download';
	label: string;
	ms: number | null;
	percent: number;
	note: string | null;
	title: string;
}

const TCP_TLS_TITLE =
	'TCP connect and the TLS handshake, together. The HTTP client resolves the name, connects and negotiates TLS in one step, so it cannot report TLS on its own.';

export function timelinePhases(t: ResponseTimings): { phases: Phase[]; unaccounted: number; total: number } {
	const dns = t.dnsMs;
	const connect = t.connectMs;
	const waiting = Math.max(0, t.ttfbMs - (dns ?? 0) - (connect ?? 0));
	const download = Math.max(0, t.transferMs);
	const accounted = (dns ?? 0) + (connect ?? 0) + waiting + download;
	const scale = Math.max(accounted, t.totalMs, 1);
	const pct = (ms: number | null) => (ms !== null && ms > 0 ? (ms * 100) / scale : 0);
	const reused = connect === null;
	const phases: Phase[] = [
		{
			key: 'dns',
			label: 'DNS',
			ms: dns,
			percent: pct(dns),
			note: dns === null ? (reused ? 'reused connection' : 'no lookup needed') : null,
			title:
				dns !== null
					? 'Resolving the hostname to an address (the same getaddrinfo the client would do, with a stopwatch around it).'
					: reused
						? 'No name resolution happened: this send rode an existing pooled connection.'
						: 'No name resolution happened — the target is already an IP address.'
		},
		{
			key: 'connect',
			label: 'TCP + TLS',
			ms: connect,
			percent: pct(connect),
			note: reused ? 'reused connection' : null,
			title: reused ? 'No connection was opened: this send reused a pooled one — which is why it was fast.' : TCP_TLS_TITLE
		},
		{
			key: 'waiting',
			label: 'Waiting',
			ms: waiting,
			percent: pct(waiting),
			note: null,
			title: "Writing the request and waiting for the server's first response byte — time to first byte, minus the phases named before it. This is the server's own latency."
		},
		{ key: 'download', label: 'Download', ms: download, percent: pct(download), note: null, title: 'Reading the response body after the headers arrived.' }
	];
	return { phases, unaccounted: Math.max(0, t.totalMs - accounted), total: t.totalMs };
}

function queryPairs(query: SentRequest['query']): [string, string][] {
	if (!query) return [];
	return Array.isArray(query) ? query : Object.entries(query);
}

/** The sent request as text: request line, header lines, then the body after a blank line. */
export function sentRequestText(sent: SentRequest): string {
	const pairs = queryPairs(sent.query);
	const query = pairs.length ? `?${pairs.map(([k, v]) => `${k}=${v}`).join('&')}` : '';
	const lines = [`${sent.method} ${sent.url}${query}`];
	for (const [name, value] of Object.entries(sent.headers ?? {})) lines.push(`${name}: ${value}`);
	const content = sent.body?.content;
	if (content != null && content !== '') lines.push('', content);
	return lines.join('\n');
}

export const RESPONSE_TABS = ['preview', 'body', 'raw', 'headers', 'trailers', 'timeline', 'diff', 'tests', 'console', 'request'] as const;
export type ResponseTab = (typeof RESPONSE_TABS)[number];

/** Which tabs the response has, by their conditions; `ownRaw` false when the body view brings its own. */
export function availableTabs(r: SendResponse, hasPreview: boolean, hasDiff: boolean, ownRaw = true): ResponseTab[] {
	const tabs: ResponseTab[] = [];
	if (hasPreview) tabs.push('preview');
	tabs.push('body');
	if (ownRaw) tabs.push('raw');
	tabs.push('headers');
	if (r.trailers && Object.keys(r.trailers).length > 0) tabs.push('trailers');
	if (r.timings || r.redirects?.length) tabs.push('timeline');
	if (hasDiff) tabs.push('diff');
	if (r.tests?.length) tabs.push('tests');
	if (r.scriptLogs?.length || (r.scriptVars && Object.keys(r.scriptVars).length) || (r.extracted && Object.keys(r.extracted).length))
		tabs.push('console');
	if (r.sentRequest) tabs.push('request');
	return tabs;
}

export type BodyViewTab = 'preview' | 'raw';

/**
 * The selected tab: the stored one while it still exists, else the default. With the body view
 * present, Preview, Raw and Diff live inside it (`bodyViewTabs`, what it offers this response): a
 * stored one of those opens Body, where the body view shows it, and `bodyTab` names the tab the
 * body view opens on when nothing is stored.
 */
export function selectedTab(
	stored: ResponseTab | null,
	available: ResponseTab[],
	opts: { binaryOrLarge: boolean; hasPreview: boolean; defaultTab: 'body' | 'raw' | 'headers'; bodyView: boolean; bodyViewTabs?: readonly ResponseTab[] }
): { tab: ResponseTab; bodyTab: BodyViewTab | null } {
	const preferred: ResponseTab = opts.binaryOrLarge && opts.hasPreview ? 'preview' : opts.defaultTab;
	const fallback: { tab: ResponseTab; bodyTab: BodyViewTab | null } =
		opts.bodyView && (preferred === 'preview' || preferred === 'raw')
			? { tab: 'body', bodyTab: preferred }
			: { tab: available.includes(preferred) ? preferred : 'body', bodyTab: null };
	if (stored !== null && opts.bodyView && opts.bodyViewTabs?.includes(stored)) {
		// A body that is no text (an image) opens on its preview when the stored choice was the text.
		return { tab: 'body', bodyTab: stored === 'body' && opts.binaryOrLarge && opts.hasPreview ? 'preview' : null };
	}
	if (stored !== null && available.includes(stored)) return { tab: stored, bodyTab: null };
	return fallback;
}

/** Log lines grouped by source, groups in order of first appearance. */
export function groupLogs(lines: { source: string; message: string }[]): { title: string; lines: string[] }[] {
	const groups = new Map<string, string[]>();
	for (const line of lines) {
		if (!groups.has(line.source)) groups.set(line.source, []);
		groups.get(line.source)!.push(line.message);
	}
	return [...groups].map(([source, l]) => ({ title: consoleTitle(source), lines: l }));
}

export const consoleTitle = (source: string) => (source === 'pre' ? 'pre-request' : source === 'post' ? 'post-response' : source);
