// The Agent view's reading of the stored call log: classes, approval pairing, session groups,
// statistics, line texts, filter facets, change attribution and recaps.
import { parseJson } from '$lib/history/db';
import { matchesRow } from '$lib/history/runFilter';
import type { Query } from '$lib/bodyview/query';
import { BUILT_IN_TOOLS } from './intake';

export interface LogRow {
	id: number;
	ts: number;
	client: string;
	clientVersion: string | null;
	session: string | null;
	kind: string;
	tool: string;
	decision: string | null;
	status: string | null;
	durationMs: number | null;
	bytesOut: number | null;
	runId: number | null;
	providerId: string | null;
	endpointId: string | null;
	summary: string;
	argsPreview: string | null;
	error: string | null;
	note: string | null;
	detail: Record<string, unknown> | null;
	agentSession: string | null;
}

const str = (v: unknown) => (typeof v === 'string' ? v : null);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** A raw `agent_events` row as the view uses it. */
export function readRow(raw: Record<string, unknown>): LogRow {
	const detail = parseJson(str(raw.detail_json));
	return {
		id: num(raw.id) ?? 0,
		ts: num(raw.ts) ?? 0,
		client: str(raw.client) ?? 'unknown',
		clientVersion: str(raw.client_version),
		session: str(raw.session),
		kind: str(raw.kind) ?? 'tool',
		tool: str(raw.tool) ?? '',
		decision: str(raw.decision),
		status: str(raw.status),
		durationMs: num(raw.duration_ms),
		bytesOut: num(raw.bytes_out),
		runId: num(raw.run_id),
		providerId: str(raw.provider_id),
		endpointId: str(raw.endpoint_id),
		summary: str(raw.summary) ?? '',
		argsPreview: str(raw.args_preview),
		error: str(raw.error),
		note: str(raw.note),
		detail: detail !== null && typeof detail === 'object' && !Array.isArray(detail) ? (detail as Record<string, unknown>) : null,
		agentSession: str(raw.agent_session)
	};
}

// ---------------------------------------------------------------- classes

export type EventClass = 'approval' | 'server' | 'read' | 'session' | 'send' | 'chain' | 'save' | 'env' | 'spec' | 'console';

export const READ_PHRASES: Record<string, string> = {
	get_project_summary: 'read project summary', get_active_project: 'read active project', list_environments: 'read environment list',
	list_providers: 'read provider list', list_auth_providers: 'read auth providers', list_senders: 'read senders',
	list_published_tools: 'read published tools', list_endpoints: 'read endpoint list', describe_endpoint: 'described',
	list_requests: 'read saved requests', get_request: 'read request', list_chains: 'read chain list', plan_prerequisites: 'planned prerequisites',
	get_history: 'read history', get_run: 'read', diff_runs: 'diffed', get_drift: 'read contract drift', get_spec_changes: 'read spec changes',
	get_spec_change_log: 'read spec change log', import_curl: 'parsed curl', get_effective_settings: 'read effective settings',
	test_auth_provider: 'tested auth provider', get_chain: 'read chain', preview_route: 'previewed gateway route', list_cookies: 'read cookie jar',
	get_session: 'read', list_sessions: 'read session list'
};
const CLASS_OF: Record<string, EventClass> = {
	start_session: 'session', end_session: 'session', run_chain: 'chain',
	save_request: 'save', save_chain: 'save', edit_endpoint: 'save', reset_endpoint: 'save',
	set_environment: 'env', set_variable: 'env',
	refresh_provider: 'spec', dismiss_drift: 'spec', acknowledge_spec_changes: 'spec',
	'script console': 'console'
};

export function eventClass(row: Pick<LogRow, 'kind' | 'tool'>): EventClass {
	if (row.kind === 'approval') return 'approval';
	if (row.kind === 'server') return 'server';
	if (row.kind === 'resource' || row.tool in READ_PHRASES) return 'read';
	return CLASS_OF[row.tool] ?? 'send';
}

export const isPublished = (tool: string) => tool !== 'script console' && !BUILT_IN_TOOLS.has(tool);

// ---------------------------------------------------------------- pairing

export const PAIR_MS = 15 * 60_000;

export interface Line {
	row: LogRow;
	approval: LogRow | null;
}

/** One line per call with its approval inside; approvals that found no call stay as lines. */
export function pairApprovals(rows: readonly LogRow[]): Line[] {
	const queues = new Map<string, Line[]>();
	const lines: Line[] = [];
	const keyOf = (r: LogRow) => `${r.client}\u0000${r.session ?? ''}\u0000${r.tool}`;
	const taken = new Set<Line>();
	for (const row of rows) {
		if (row.kind === 'approval') {
			const line = { row, approval: null };
			lines.push(line);
			const key = keyOf(row);
			queues.set(key, [...(queues.get(key) ?? []), line]);
			continue;
		}
		const line: Line = { row, approval: null };
		if (row.kind === 'tool') {
			const queue = queues.get(keyOf(row)) ?? [];
			while (queue.length > 0 && queue[0]!.row.ts < row.ts - PAIR_MS) queue.shift();
			const found = queue.shift();
			if (found) {
				line.approval = found.row;
				taken.add(found);
			}
		}
		lines.push(line);
	}
	return lines.filter((l) => !taken.has(l));
}

// ---------------------------------------------------------------- sessions

export const GAP_MS = 5 * 60_000;

export interface Group {
	key: string;
	client: string;
	clientVersion: string | null;
	agentSession: string | null;
	start: number;
	end: number;
	rows: LogRow[];
}

export function groupSessions(rows: readonly LogRow[]): Group[] {
	const groups = new Map<string, Group>();
	const current = new Map<string, Group>();
	let serial = 0;
	for (const row of rows) {
		if (row.kind === 'server') continue;
		let group: Group | undefined;
		if (row.agentSession) group = groups.get(`agent:${row.agentSession}`);
		else if (row.session) group = groups.get(`${row.client}:${row.session}`);
		else {
			group = current.get(row.client);
			if (group && row.ts - group.end > GAP_MS) group = undefined;
		}
		if (!group) {
			const key = row.agentSession ? `agent:${row.agentSession}` : row.session ? `${row.client}:${row.session}` : `${row.client}:#${++serial}`;
			group = { key, client: row.client, clientVersion: null, agentSession: row.agentSession, start: row.ts, end: row.ts, rows: [] };
			groups.set(key, group);
			if (!row.agentSession && !row.session) current.set(row.client, group);
		}
		group.rows.push(row);
		group.end = Math.max(group.end, row.ts);
		if (row.clientVersion) group.clientVersion = row.clientVersion;
	}
	return [...groups.values()].sort((a, b) => b.start - a.start);
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (n: number) => String(n).padStart(2, '0');
export const shortStart = (ts: number) => {
	const d = new Date(ts);
	return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
};

export const groupLabel = (group: Group, title: string | null) => `${title ?? clientName(group.client)} · ${shortStart(group.start)}`;

// ---------------------------------------------------------------- statistics

const READ_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);
const METHOD_AT_START = /^([A-Z]+)\s+(\S+)/;

/** "{METHOD} {path}" a call sent, read from its summary. */
export function endpointOf(row: Pick<LogRow, 'tool' | 'summary'>): string | null {
	const text = row.tool === 'send_request' ? row.summary : row.summary.split(' — ')[1] ?? '';
	const m = METHOD_AT_START.exec(text);
	return m ? `${m[1]} ${m[2]}` : null;
}

export interface Stats {
	calls: number;
	errors: number;
	errorRate: number;
	bytesOut: number;
	tokens: number;
	decisions: Record<string, number>;
	byTool: [string, number][];
	endpoints: [string, number][];
	writes: number;
}

const ranked = (counts: Map<string, number>): [string, number][] =>
	[...counts.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));

export function statistics(rows: readonly LogRow[]): Stats {
	const decisions: Record<string, number> = { auto: 0, allowed: 0, denied: 0, expired: 0, session: 0 };
	const byTool = new Map<string, number>();
	const endpoints = new Map<string, number>();
	let calls = 0, errors = 0, bytesOut = 0, writes = 0;
	for (const row of rows) {
		if (row.kind === 'approval') {
			if (row.decision && row.decision in decisions) decisions[row.decision]! += 1;
			continue;
		}
		if (row.kind !== 'tool' && row.kind !== 'resource') continue;
		calls += 1;
		if (row.status === 'error') errors += 1;
		bytesOut += row.bytesOut ?? 0;
		byTool.set(row.tool, (byTool.get(row.tool) ?? 0) + 1);
		const endpoint = endpointOf(row);
		if (endpoint) {
			endpoints.set(endpoint, (endpoints.get(endpoint) ?? 0) + 1);
			if (!READ_METHODS.has(endpoint.split(' ')[0]!)) writes += 1;
		} else if (row.tool === 'run_chain') writes += 1;
	}
	return { calls, errors, errorRate: calls === 0 ? 0 : errors / calls, bytesOut, tokens: Math.ceil(bytesOut / 4), decisions, byTool: ranked(byTool), endpoints: ranked(endpoints), writes };
}

export const compactCount = (n: number) => (n >= 10_000 ? `${Math.floor(n / 1000)}k` : n >= 1000 ? `${(Math.floor(n / 100) / 10).toFixed(1)}k` : String(n));

// ---------------------------------------------------------------- line texts

export interface LineText {
	verb: string;
	target: string;
	aside: string;
	result: string;
	tone: 'amber' | 'red' | 'muted' | 'plain';
}

const quoted = (s: string) => `"${s}"`;
const detailStr = (row: LogRow, key: string) => str(row.detail?.[key]) ?? '';

/** Who a send went out as, from its recorded identity. */
export interface SendIdentity {
	provider: string;
	sender: string | null;
	senderLabel: string | null;
	defaulted: boolean;
	org: string | null;
	tokenOrg: string | null;
	/** An organisation was asked for and the token names another. */
	mismatch: boolean;
	/** "as {sender} · {org}", as the line and the detail show it. */
	text: string;
}

export function sendIdentity(row: LogRow): SendIdentity | null {
	if (eventClass(row) !== 'send') return null;
	const as = row.detail?.as;
	if (as === null || typeof as !== 'object' || Array.isArray(as)) return null;
	const field = (key: string) => str((as as Record<string, unknown>)[key]) ?? null;
	const provider = field('provider') ?? '';
	const sender = field('sender');
	const senderLabel = field('senderLabel');
	const org = field('org');
	const tokenOrg = field('tokenOrg');
	const shownOrg = org ?? tokenOrg;
	return {
		provider,
		sender,
		senderLabel,
		defaulted: (as as Record<string, unknown>).senderDefaulted === true,
		org,
		tokenOrg,
		mismatch: org !== null && tokenOrg !== null && org !== tokenOrg,
		text: `as ${senderLabel ?? sender ?? 'default sender'}${shownOrg ? ` · ${shownOrg}` : ''}`
	};
}
const SEND_SUMMARY = /^([A-Z]+)\s+(.*?)(?:\s+(?:→|->)\s*(\d{3}|\S+).*)?$/;
const ENV_PART = /\(env: ([^)]+)\)/;
const SESSION_SUMMARY = /^(?:started|ended)\s+"(.*)"(?:\s+·\s+(.*))?$/;

function sendParts(row: LogRow): { method: string | null; path: string; status: number | null } {
	const text = row.tool === 'send_request' ? row.summary : row.summary.split(' — ')[1] ?? row.summary;
	const m = SEND_SUMMARY.exec(text.replace(ENV_PART, '').trim());
	if (!m) return { method: null, path: text, status: null };
	const status = m[3] && /^\d{3}$/.test(m[3]) ? Number(m[3]) : null;
	return { method: m[1]!, path: m[2]!.trim().split(/\s+/)[0]!, status };
}

export const decisionOf = (line: Line) => line.approval?.decision ?? (line.row.kind === 'approval' ? line.row.decision : null);
export const stopped = (line: Line) => {
	const d = decisionOf(line);
	return d === 'denied' || d === 'expired';
};

export function lineText(line: Line): LineText {
	const { row } = line;
	const cls = eventClass(row);
	let verb = '', target = '', aside = '';
	// A call that failed before it had anything to say logs its tool name (or "send") as its
	// summary; its row names the failure instead.
	const failure = row.status === 'error' && row.error && (row.summary === row.tool || row.summary === 'send' || row.summary === '') ? row.error : null;
	switch (cls) {
		case 'session': {
			verb = row.tool === 'start_session' ? 'started session' : 'ended session';
			const told = SESSION_SUMMARY.exec(row.summary);
			const title = detailStr(row, 'title') || (told?.[1] ?? '');
			if (title !== '') target = quoted(title);
			else if (failure !== null) target = failure;
			else target = quoted(row.summary);
			aside = told?.[2] ?? '';
			break;
		}
		case 'send': {
			const p = sendParts(row);
			const published = isPublished(row.tool) && row.tool !== 'send_request';
			verb = p.method ?? (published ? 'called' : 'sent');
			target = p.method ? p.path : failure ?? (published ? row.tool : row.summary);
			aside = published ? row.tool : (ENV_PART.exec(row.summary)?.[1] ?? '');
			break;
		}
		case 'chain': {
			verb = 'ran chain';
			target = quoted(detailStr(row, 'name') || row.summary.split(' ')[0] || row.summary);
			const nodes = row.detail?.nodes;
			const n = Array.isArray(nodes) ? nodes.length : num(nodes);
			if (n !== null) aside = `${n} node${n === 1 ? '' : 's'}`;
			break;
		}
		case 'save':
			verb = { save_request: 'saved request', save_chain: 'saved chain', edit_endpoint: 'edited endpoint', reset_endpoint: 'reset endpoint' }[row.tool] ?? row.tool;
			if (row.tool === 'save_request') (target = quoted(detailStr(row, 'name'))), (aside = detailStr(row, 'collectionPath') || detailStr(row, 'file'));
			else if (row.tool === 'save_chain') (target = quoted(detailStr(row, 'name'))), (aside = detailStr(row, 'file'));
			else {
				target = detailStr(row, 'label') || row.summary;
				const groups = row.detail?.groups;
				aside = Array.isArray(groups) ? groups.join(', ') : '';
			}
			if (target === '""') target = row.summary;
			break;
		case 'env':
			if (row.tool === 'set_variable') (verb = 'set variable'), (target = detailStr(row, 'name')), (aside = `in ${detailStr(row, 'environment')}`);
			else (verb = 'switched env'), (target = `→ ${detailStr(row, 'to') || row.summary}`);
			break;
		case 'read': {
			verb = row.kind === 'resource' ? 'read resource' : (READ_PHRASES[row.tool] ?? row.tool);
			const summaryIsTarget = row.kind === 'resource' || ['describe_endpoint', 'get_request', 'get_run', 'diff_runs', 'get_session'].includes(row.tool);
			if (summaryIsTarget) target = row.summary;
			else aside = row.summary;
			break;
		}
		case 'spec':
			verb = { refresh_provider: 'refreshed spec', dismiss_drift: 'dismissed drift', acknowledge_spec_changes: 'acknowledged spec changes' }[row.tool]!;
			target = row.summary.replace(/^\S+\s*/, '');
			break;
		case 'console':
			verb = 'script console';
			target = row.summary;
			break;
		case 'approval':
			verb = 'asked';
			target = row.summary;
			break;
		case 'server':
			verb = row.summary;
			break;
	}
	const decision = decisionOf(line);
	let result: string, tone: LineText['tone'];
	if (decision === 'denied' || decision === 'expired') (result = decision), (tone = 'amber');
	else if (cls === 'send' && sendParts(row).status !== null) {
		const status = sendParts(row).status!;
		(result = String(status)), (tone = status >= 400 ? 'red' : 'plain');
	} else if (cls === 'chain' && typeof row.detail?.ok === 'boolean') (result = row.detail.ok ? 'passed' : 'failed'), (tone = row.detail.ok ? 'plain' : 'red');
	else if (row.status === 'error') (result = 'error'), (tone = 'red');
	else (result = 'ok'), (tone = 'muted');
	return { verb, target, aside, result, tone };
}

export const durationText = (ms: number | null) => (ms === null ? '' : ms < 1000 ? `${ms}ms` : ms < 10_000 ? `${(ms / 1000).toFixed(1)}s` : `${Math.round(ms / 1000)}s`);

// ---------------------------------------------------------------- filtering

export const FACETS = ['client', 'decision', 'kind', 'source', 'tool', 'status', 'method', 'provider'] as const;

export function lineFacets(line: Line): { text: string; values: Record<string, string[]> } {
	const { row } = line;
	const decision = decisionOf(line);
	const p = eventClass(row) === 'send' ? sendParts(row) : null;
	const status = row.status === 'error' ? '0' : p?.status !== null && p?.status !== undefined ? String(p.status) : null;
	return {
		text: [row.client, row.tool, row.summary, row.error, row.note, line.approval?.note].filter(Boolean).join(' '),
		values: {
			client: [row.client],
			decision: decision ? (decision === 'session' ? ['session', 'allowed'] : [decision]) : [],
			kind: [row.kind, eventClass(row)],
			source: [row.kind === 'resource' ? 'resource' : row.kind === 'tool' && isPublished(row.tool) && row.tool !== 'send_request' ? 'published' : 'mcp'],
			tool: row.tool ? [row.tool] : [],
			status: status ? [status] : [],
			method: p?.method ? [p.method] : [],
			provider: row.providerId ? [row.providerId] : []
		}
	};
}

export interface LineFilter {
	query: Query | null;
	showReads: boolean;
	selectedId: number | null;
}

export function filterLines(lines: readonly Line[], filter: LineFilter): { shown: Line[]; hiddenReads: number } {
	const shown: Line[] = [];
	let hiddenReads = 0;
	for (const line of lines) {
		if (!matchesRow(filter.query, lineFacets(line), FACETS)) continue;
		const cls = eventClass(line.row);
		const quiet = cls === 'read' || cls === 'console' || (cls === 'server' && line.row.tool !== 'budget');
		if (!filter.showReads && quiet && line.row.id !== filter.selectedId) {
			hiddenReads += 1;
			continue;
		}
		shown.push(line);
	}
	return { shown, hiddenReads };
}

// ---------------------------------------------------------------- attribution

export interface ChangeRecord {
	id: number;
	providerId: string;
	detectedAt: number;
	endpointId: string | null;
	kind: string;
	method: string | null;
	path: string | null;
	summary: string | null;
}

const ACTION_CLASSES = new Set<EventClass>(['send', 'chain', 'save', 'env', 'spec']);
export const isAction = (line: Line) => ACTION_CLASSES.has(eventClass(line.row)) && line.row.kind === 'tool' && !stopped(line);

/** Spec changes per action row id: each change goes to the latest action at or before it, within 15 minutes. */
export function attributeChanges(lines: readonly Line[], changes: readonly ChangeRecord[]): Map<number, ChangeRecord[]> {
	const actions = lines.filter(isAction).map((l) => l.row).sort((a, b) => a.ts - b.ts);
	const out = new Map<number, ChangeRecord[]>();
	for (const change of changes) {
		let owner: LogRow | null = null;
		for (const a of actions) {
			if (a.ts > change.detectedAt) break;
			owner = a;
		}
		if (!owner || change.detectedAt - owner.ts > PAIR_MS) continue;
		out.set(owner.id, [...(out.get(owner.id) ?? []), change]);
	}
	return out;
}

// ---------------------------------------------------------------- known clients

const KNOWN: [string, string, RegExp, string][] = [
	['claude-code', 'Claude Code', /^claude[-_ ]?code/i, 'CC'],
	['claude-desktop', 'Claude Desktop', /^claude([-_ ]?(ai|desktop))?$/i, 'CD'],
	['cursor', 'Cursor', /cursor/i, 'C'],
	['windsurf', 'Windsurf', /windsurf|codeium/i, 'W'],
	['opencode', 'OpenCode', /^open[-_ ]?code/i, 'OC'],
	['codex', 'Codex', /codex/i, 'Cx'],
	['antigravity', 'Antigravity', /antigravity/i, 'A'],
	['zed', 'Zed', /^zed\b/i, 'Z'],
	['gemini-cli', 'Gemini CLI', /gemini/i, 'G'],
	['copilot', 'GitHub Copilot', /copilot/i, 'GH'],
	['vscode', 'VS Code', /vscode|visual studio code/i, 'VS'],
	['chatgpt', 'ChatGPT', /chatgpt|openai/i, 'GP'],
	['grok', 'Grok', /\bgrok\b|\bxai\b/i, 'Gk']
];

export function knownClient(name: string | null | undefined): { id: string | null; label: string; monogram: string } {
	const text = (name ?? '').trim();
	const hit = KNOWN.find(([, , pattern]) => pattern.test(text));
	return hit ? { id: hit[0], label: hit[1], monogram: hit[3] } : { id: null, label: text || 'unknown', monogram: '' };
}
export const clientName = (name: string | null | undefined) => knownClient(name).label;

// ---------------------------------------------------------------- recap

export interface RecapTests {
	passed: number;
	total: number;
	runs: number;
}

export const spanText = (ms: number) => {
	const m = Math.floor(ms / 60_000);
	return m < 1 ? 'under a minute' : m < 60 ? `${m}m` : `${Math.floor(m / 60)}h ${m % 60}m`;
};
const stamp = (ts: number) => {
	const d = new Date(ts);
	return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
};
const hhmm = (ts: number) => {
	const d = new Date(ts);
	return `${two(d.getHours())}:${two(d.getMinutes())}`;
};

export function recapMarkdown(group: Group, tests: RecapTests | null, changes: readonly ChangeRecord[]): string {
	const s = statistics(group.rows);
	const sends = s.endpoints.reduce((n, [, c]) => n + c, 0);
	const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;
	const lines = [
		`### Agent session: ${clientName(group.client)}${group.clientVersion ? ` ${group.clientVersion}` : ''}`,
		'',
		`${stamp(group.start)} to ${stamp(group.end)} (${spanText(group.end - group.start)})`,
		'',
		`- ${plural(s.calls, 'call')}, ${plural(sends, 'request')} sent (${s.writes} writing), ${s.errors} failed`,
		`- Approvals: ${s.decisions.auto} auto, ${s.decisions.allowed! + s.decisions.session!} allowed, ${s.decisions.denied} denied, ${s.decisions.expired} expired`
	];
	if (tests && tests.total > 0) lines.push(`- Tests: ${tests.passed}/${tests.total} passed across ${plural(tests.runs, 'run')}`);
	if (s.endpoints.length > 0) lines.push('', '**Endpoints**', ...s.endpoints.slice(0, 50).map(([e, n]) => `- \`${e}\` ×${n}`));
	if (changes.length > 0) {
		lines.push(
			'',
			'**API changes during the session**',
			...changes.map((c) => `- ${hhmm(c.detectedAt)} ${c.kind} \`${c.method && c.path ? `${c.method} ${c.path}` : (c.endpointId ?? '')}\`${c.summary ? `: ${c.summary}` : ''}`)
		);
	}
	return `${lines.join('\n')}\n`;
}
