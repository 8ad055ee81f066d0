// Texts and shapes of the agent settings rows, the activity panel, the status-bar button and the
// agent memory snippet; pure so the views stay thin.
import { readCredentials, type CredentialReading } from '$lib/secrets/credentials';
import type { ApprovalMode } from './policy';

export const MODE_LABELS: Record<ApprovalMode, string> = { ask: 'Ask every time', balanced: 'Balanced', auto: 'Auto' };

const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

/** The status bar's agent text: the last client and its call count, else "Agent". */
export function statusBarText(lastClient: string | null, callCount: number): string {
	return lastClient !== null && callCount > 0 ? `${lastClient} · ${plural(callCount, 'call')}` : 'Agent';
}

export type Tone = 'green' | 'amber' | 'plain';

/** Green with a client connected, amber while the server is down, plain otherwise. */
export const statusBarTone = (running: boolean, clients: number): Tone => (!running ? 'amber' : clients > 0 ? 'green' : 'plain');

export const placeholderUrl = (url: string) => url || 'http://127.0.0.1:<port>/mcp';

export const claudeCommand = (url: string, token: string) =>
	`claude mcp add --transport http morvane ${url} --header "Authorization: Bearer ${token}"`;

export const mcpServersJson = (url: string, token: string) =>
	JSON.stringify({ mcpServers: { morvane: { url, headers: { Authorization: `Bearer ${token}` } } } }, null, 2);

/** The protected-environment input: split at commas, trimmed, lower-cased, no blanks or repeats, at most 50. */
export function protectedWords(text: string): string[] {
	const words: string[] = [];
	for (const part of text.split(',')) {
		const word = part.trim().toLowerCase();
		if (word !== '' && !words.includes(word)) words.push(word);
	}
	return words.slice(0, 50);
}

export const budgetLabel = (n: number) => (n === 0 ? 'No limit' : `${n} requests`);
export const rateLabel = (n: number) => (n === 0 ? 'No limit' : `${n} a minute`);
export const timeoutLabel = (n: number) => (n < 60 ? `${n} seconds` : `${n / 60} ${n === 60 ? 'minute' : 'minutes'}`);

export function serverLine(error: string | null, running: boolean, port: number, clients: readonly string[], busy: boolean): string {
	if (error) return error;
	if (running) return `Running on port ${port} · ${clients.length === 0 ? 'no clients connected' : `connected: ${clients.join(', ')}`}`;
	return busy ? 'Starting…' : 'Not running';
}

/** The activity panel's header line. */
export function panelHeader(access: boolean, running: boolean, port: number, clients: readonly string[]): string {
	if (running) {
		const who = clients.length === 0 ? 'no clients' : clients.length === 1 ? clients[0]! : `${clients.length} clients`;
		return `running · :${port} · ${who}`;
	}
	return access ? 'starting…' : 'agent access off';
}

export function ageText(ms: number): string {
	const s = Math.floor(Math.max(0, ms) / 1000);
	if (s < 5) return 'now';
	if (s < 60) return `${s}s`;
	if (s < 3600) return `${Math.floor(s / 60)}m`;
	if (s < 86_400) return `${Math.floor(s / 3600)}h`;
	return `${Math.floor(s / 86_400)}d`;
}

export const DECISION_TEXT: Record<string, string> = {
	allowed: 'allowed',
	denied: 'denied',
	auto: 'auto-allowed by approval mode',
	session: 'allowed (session)',
	expired: 'expired, nothing ran'
};

interface LineEvent {
	kind: string;
	client: string;
	name: string;
	summary: string;
	durationMs?: number;
	decision?: string;
	ok?: boolean;
	error?: string;
}

/** One activity row's text. */
export function activityText(e: LineEvent): string {
	if (e.kind === 'server') return e.summary;
	if (e.kind === 'approval') return `${e.client} ${e.summary} · ${DECISION_TEXT[e.decision ?? ''] ?? e.decision ?? ''}`;
	const parts = [e.client, e.name];
	// A call that failed before it had anything to say logs its own name as its summary.
	const said = e.ok === false && e.error && (e.summary === '' || e.summary === e.name || e.summary === 'send') ? e.error : e.summary;
	if (said) parts.push(`· ${said}`);
	if (e.durationMs !== undefined) parts.push(`· ${e.durationMs}ms`);
	return parts.join(' ');
}

export const isWarnDecision = (decision: string | undefined) => decision === 'denied' || decision === 'expired';

// ---------------------------------------------------------------- tool list

export interface ToolInfo {
	name: string;
	description: string;
	approval: boolean;
	readOnly?: boolean;
	published?: boolean;
}

export interface ToolGroup {
	key: string;
	label: string;
	published: boolean;
	tools: ToolInfo[];
	asks: number;
}

/** Built-in tools first, then each published tool under its provider, or "Your API" when it can't be resolved. */
export function groupTools(tools: readonly ToolInfo[], providerOf: (name: string) => { id: string; name: string } | null): ToolGroup[] {
	const groups = new Map<string, ToolGroup>();
	const add = (key: string, label: string, published: boolean, tool: ToolInfo) => {
		let group = groups.get(key);
		if (!group) groups.set(key, (group = { key, label, published, tools: [], asks: 0 }));
		group.tools.push(tool);
		if (tool.approval) group.asks += 1;
	};
	for (const tool of tools) if (!tool.published) add('builtin', 'Built-in', false, tool);
	for (const tool of tools) {
		if (!tool.published) continue;
		const provider = providerOf(tool.name);
		if (provider) add(`provider:${provider.id}`, provider.name, true, tool);
		else add('published', 'Your API', true, tool);
	}
	return [...groups.values()];
}

export const groupOpenByDefault = (group: ToolGroup) => group.tools.length <= 30;

export function groupCounts(group: ToolGroup): string {
	const asks = group.asks === 0 ? '' : group.asks === 1 ? ' · 1 asks first' : ` · ${group.asks} ask first`;
	return `${plural(group.tools.length, 'tool')}${asks}`;
}

export function readToolInfos(value: unknown): ToolInfo[] {
	if (!Array.isArray(value)) return [];
	return value.flatMap((v): ToolInfo[] => {
		const t = (v ?? {}) as Record<string, unknown>;
		if (typeof t.name !== 'string') return [];
		return [{ name: t.name, description: typeof t.description === 'string' ? t.description : '', approval: t.approval === true, readOnly: t.readOnly === true, published: t.published === true }];
	});
}

// ---------------------------------------------------------------- skill card

export type SkillState = 'current' | 'outdated' | 'modified' | 'missing';
export interface SkillStatus {
	state: SkillState;
	installedVersion: string | null;
	bundledVersion: string;
	path?: string;
}

export interface SkillCard {
	badge: string | null;
	tone: 'green' | 'amber' | 'muted';
	button: string;
	filled: boolean;
	versions: string | null;
}

export function skillCard(status: SkillStatus | null): SkillCard {
	const versions =
		status && status.state !== 'missing'
			? `Claude Code copy ${status.installedVersion ?? 'unversioned'}${status.state === 'current' ? '' : ` · this app ships ${status.bundledVersion}`}`
			: null;
	switch (status?.state) {
		case 'current':
			return { badge: 'Up to date', tone: 'green', button: 'Reinstall', filled: false, versions };
		case 'outdated':
			return { badge: 'Update available', tone: 'amber', button: 'Update skill', filled: true, versions };
		case 'modified':
			return { badge: 'Edited locally', tone: 'amber', button: 'Update skill', filled: true, versions };
		default:
			return { badge: status ? 'Not installed' : null, tone: 'muted', button: 'Install for Claude Code', filled: false, versions };
	}
}

export function readSkillStatus(value: unknown): SkillStatus | null {
	const v = (value ?? {}) as Record<string, unknown>;
	if (!['current', 'outdated', 'modified', 'missing'].includes(v.state as string)) return null;
	return {
		state: v.state as SkillState,
		installedVersion: typeof v.installedVersion === 'string' ? v.installedVersion : null,
		bundledVersion: typeof v.bundledVersion === 'string' ? v.bundledVersion : '',
		...(typeof v.path === 'string' ? { path: v.path } : {})
	};
}

// ---------------------------------------------------------------- agent memory snippet

/** Whether a name or a word of one looks like a secret: the native rule's answer, or a collector of what to ask it. */
export type LooksSecret = (text: string) => boolean;

/** A name fit for the snippet: no backquotes, and "[redacted]" when it or a word of it looks like a secret. */
export function guardName(name: string, looksSecret: LooksSecret): string {
	const text = name.replace(/`/g, "'").trim();
	const words = text.split(/\s+/).filter((w) => w !== '');
	// Every word is asked about, so a collecting pass learns all of them.
	if ([looksSecret(text), ...words.map(looksSecret)].some(Boolean)) return '[redacted]';
	return text;
}

/** What the native rule holds a secret in a snippet: a credential or personal data, or a word as random as a key. */
export const secretByReading = (reading: CredentialReading): LooksSecret => (text) => reading.holds(text) || reading.random(text);

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const VARIABLE = /^(\{\{[^{}]+\}\}|\{[^{}]+\})$/;

/** An endpoint path without host, leading variable, query, ids or secrets. */
export function normalisePath(url: string, looksSecret: LooksSecret): string {
	let rest = url.trim().replace(/^[a-z][a-z0-9+.-]*:\/\/[^/?#]*/i, '');
	rest = rest.replace(/^\{\{[^{}]+\}\}/, '');
	rest = rest.split(/[?#]/)[0]!;
	const segments = rest.split('/').filter((s, i) => i === 0 || s !== '');
	const out = segments
		.filter((s) => s !== '')
		.map((s) => (VARIABLE.test(s) ? s : /^\d+$/.test(s) || UUID.test(s) ? '{id}' : looksSecret(s) ? '{redacted}' : s));
	return `/${out.join('/')}`;
}

export interface MemoryProvider {
	name: string;
	id: string;
	kind: string;
	endpoints: number;
	version?: string | null;
}

export interface MemoryInput {
	name: string;
	fingerprint: string;
	activeEnvironment: string | null;
	environments: readonly string[];
	mode: ApprovalMode;
	protectedEnvs: readonly string[];
	deleteAlwaysAsks: boolean;
	providers: readonly MemoryProvider[];
	sends: readonly { method: string; url: string; count: number }[];
	now: Date;
}

export function frequentEndpoints(sends: MemoryInput['sends'], looksSecret: LooksSecret): { key: string; count: number }[] {
	const counts = new Map<string, { method: string; path: string; count: number }>();
	for (const send of sends) {
		const method = guardName(send.method, looksSecret).toUpperCase();
		const path = normalisePath(send.url, looksSecret);
		const key = `${method} ${path}`;
		const entry = counts.get(key) ?? { method, path, count: 0 };
		entry.count += send.count;
		counts.set(key, entry);
	}
	return [...counts.entries()]
		.map(([key, e]) => ({ key, path: e.path, count: e.count }))
		.sort((a, b) => b.count - a.count || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
		.slice(0, 8)
		.map(({ key, count }) => ({ key, count }));
}

/** The snippet, with one question to the native rule for every name and word it would write. */
export async function memorySnippet(input: MemoryInput): Promise<string> {
	const asked = new Set<string>();
	snippetText(input, (text) => (asked.add(text), false));
	return snippetText(input, secretByReading(await readCredentials(asked)));
}

function snippetText(input: MemoryInput, looksSecret: LooksSecret): string {
	const guard = (name: string) => guardName(name, looksSecret);
	const q = (name: string) => `\`${guard(name)}\``;
	const guards = [
		...(input.protectedEnvs.length > 0 ? [`writes ask in ${input.protectedEnvs.map(q).join(', ')}`] : []),
		...(input.deleteAlwaysAsks ? ['DELETE always asks'] : [])
	];
	const lines = [
		`## Morvane project: ${guard(input.name)}`,
		'',
		`Generated by Morvane on ${input.now.toISOString().slice(0, 10)}. Fingerprint: \`${input.fingerprint}\` (compare with \`get_project_summary\`).`,
		'',
		`- Active environment: ${input.activeEnvironment ? q(input.activeEnvironment) : 'none'}`,
		`- Environments: ${input.environments.length > 0 ? input.environments.map(q).join(', ') : 'none'}`,
		`- Approval mode: ${MODE_LABELS[input.mode]}${guards.length > 0 ? ` (${guards.join('; ')})` : ''}`,
		'',
		'### API providers',
		...(input.providers.length > 0
			? input.providers.map(
					(p) =>
						`- ${q(p.name)} (id ${q(p.id)}, ${guard(p.kind)}, ${p.endpoints} endpoint${p.endpoints === 1 ? '' : 's'}${p.version ? `, spec v${guard(p.version)}` : ''})`
				)
			: ['- none'])
	];
	const frequent = frequentEndpoints(input.sends, looksSecret);
	if (frequent.length > 0) {
		lines.push('', '### Frequently used endpoints', ...frequent.map((f) => `- \`${f.key}\` (${f.count} send${f.count === 1 ? '' : 's'})`));
	}
	lines.push(
		'',
		'### Working with Morvane',
		"- Call `get_project_summary` once per session. If its `fingerprint` matches the one above, trust this block and don't re-list providers, environments or senders; if it differs, refresh this block.",
		'- Keep lists small: `list_endpoints` with `fields` (e.g. `["id","method","path"]`), a low `limit`, and `offset` to page.',
		'- To see what changed in the API, call `get_spec_change_log { since }` instead of re-describing endpoints.'
	);
	return `${lines.join('\n')}\n`;
}
