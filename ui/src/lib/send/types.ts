// The records of one send as the page keeps them: the native reply, who it was sent as, the
// stream of a streamed send and the spec summary of an HTTP reply.
import type { ScriptLogLine } from '$lib/history/runs';
import type { Request } from '$lib/tabs/request';

export interface TestResult {
	label: string;
	passed: boolean;
	expected?: string | null;
	actual?: string | null;
	message?: string | null;
	[other: string]: unknown;
}

export interface RedirectHop {
	status: number;
	location: string;
	crossOrigin: boolean;
	droppedHeaders: string[];
	followed: boolean;
}

export interface ReauthRecord {
	provider: string;
	sender?: string | null;
	triggeredBy: number;
	tokenAgeMs: number;
	advertisedRemainingMs?: number | null;
	resolved: boolean;
}

export interface ResponseTimings {
	dnsMs: number | null;
	connectMs: number | null;
	ttfbMs: number;
	transferMs: number;
	totalMs: number;
}

export interface SentRequest {
	method: string;
	url: string;
	query?: Record<string, string> | [string, string][] | null;
	headers?: Record<string, string> | null;
	body?: { contentType?: string | null; content?: string | null } | null;
}

export interface SendResponse {
	status: number;
	headers: Record<string, string>;
	body: string;
	bodyBase64?: string | null;
	/** The body's size in bytes and whether its text holds U+FFFD, as the native side found them. */
	bodySize?: number;
	bodyLossy?: boolean;
	duration_ms: number;
	savable?: boolean;
	trailers?: Record<string, string> | null;
	tests?: TestResult[] | null;
	scriptLogs?: ScriptLogLine[] | null;
	scriptVars?: Record<string, string> | null;
	/** The values the request's own test script stores, taken out of this reply. */
	extracted?: Record<string, string> | null;
	redirects?: RedirectHop[] | null;
	reauth?: ReauthRecord | null;
	timings?: ResponseTimings | null;
	sentRequest?: SentRequest | null;
	/** The id of the history row a send that writes its own wrote, or why it could not. */
	runId?: number | null;
	historyError?: string;
	/** The send answered the agent's call itself. */
	agentAnswered?: boolean;
}

export interface SentAuth {
	provider: string;
	sender?: string;
	senderLabel?: string;
	org?: string;
	senderDefaulted?: true;
}

export interface SseEvent {
	event: string | null;
	id: string | null;
	data: string;
}

/** A streamed reply as last shown: replaced whole at each batch of arrivals, never changed in place. */
export interface StreamState {
	/** The most recent events kept; the first is event number `eventCount - events.length + 1`. */
	events: SseEvent[];
	eventCount: number;
	/** Bytes received in all; `droppedBytes` of them are no longer kept. */
	rawBytes: number;
	droppedBytes: number;
	/** The raw text kept, joined only when asked for. */
	raw(): string;
	open: boolean;
	skipped: string[];
	status?: number;
	headers?: Record<string, string>;
}

export interface MediaTypeMismatch {
	declared: string;
	actual: string;
	message: string;
}

export interface SpecConformance {
	providerId: string;
	providerName: string;
	endpointId: string;
	label: string;
	method: string;
	url: string;
	fieldPaths: string[];
	example: string | null;
	mediaType: MediaTypeMismatch | null;
}

export type DriftKind = 'undeclaredStatus' | 'mediaTypeMismatch' | 'missingRequired' | 'typeMismatch' | 'undocumentedField';

export interface DriftFinding {
	kind: DriftKind;
	fieldPath?: string;
	expected?: string;
	actual?: string;
}

// ---------------------------------------------------------------- API providers as the send road reads them

export interface DeclaredField {
	name: string;
	type?: string;
	required?: boolean;
	// Sent only in requests: a response need not carry it, required or not.
	writeOnly?: boolean;
	enum?: unknown[];
	children?: DeclaredField[];
}

export interface DeclaredResponse {
	status: string;
	contentType?: string | null;
	fields?: DeclaredField[];
	example?: string | null;
}

export interface SpecEndpoint {
	id?: string;
	method: string;
	path: string;
	protocol?: string;
	service?: string;
	tool?: string;
	responses?: DeclaredResponse[];
	request?: Request;
}

export interface AuthRule {
	match: string;
	provider?: string;
	sender?: string;
	none?: boolean;
}

export interface ProviderAuth {
	provider?: string;
	defaultSender?: string;
	rules?: AuthRule[];
}

export interface RouteBinding {
	matcher?: string;
	kind?: string;
	upstream?: string;
	gatewayUrl?: string;
}

export interface ApiProvider {
	id: string;
	name: string;
	endpoints?: SpecEndpoint[];
	auth?: ProviderAuth;
	routeMatcher?: RouteBinding;
	settings?: unknown;
}

/** The defaults a collection gives every request in it. */
export interface RequestDefaults {
	headers?: Record<string, string>;
	query?: Record<string, string>;
	variables?: Record<string, string>;
	auth?: Request['auth'];
	scripts?: { pre?: string; post?: string };
	settings?: unknown;
}
