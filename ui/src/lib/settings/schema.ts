// The settings document: every key with its default, its load rule, its label and its section.

export const NAV_SECTIONS = [
	'providers',
	'auth',
	'chains',
	'gateways',
	'scripts',
	'langgraph',
	'independent',
	'tunnels'
] as const;
export type NavSection = (typeof NAV_SECTIONS)[number];

export const AI_MODELS = [
	{ id: 'claude-opus-4-8', label: 'Claude Opus 4.8' },
	{ id: 'claude-sonnet-5', label: 'Claude Sonnet 5' },
	{ id: 'claude-haiku-4-5', label: 'Claude Haiku 4.5' }
] as const;

export const MAX_SAFE = Number.MAX_SAFE_INTEGER;

export interface SettingsRecord {
	zoom: number;
	specPollMs: number;
	reopenLastProject: boolean;
	showSignIn: boolean;
	showCloudFeatures: boolean;
	hiddenNavSections: NavSection[];
	defaultGroupBy: 'tag' | 'path' | 'method' | 'none';
	defaultEndpointView: 'overview' | 'docs' | 'editor' | 'form';
	showInternalEndpoints: boolean;
	defaultProtocol: 'http' | 'grpc' | 'graphql' | 'websocket' | 'mcp';
	requestTimeoutMs: number;
	insecureTls: boolean;
	followRedirects: boolean;
	maxRedirects: number;
	maxResponseBytes: number;
	cookieJar: boolean;
	strictVariables: boolean;
	defaultHeaders: Record<string, string>;
	httpVersion: 'auto' | 'http1' | 'http2';
	proxyUrl: string;
	proxyNoProxy: string;
	proxyUsername: string;
	proxyPasswordRef: string;
	tlsClientCertRef: string;
	tlsClientKeyRef: string;
	tlsCaBundlePath: string;
	tlsUseOsTrustStore: boolean;
	secretStore: 'keychain' | 'encrypted';
	confirmDestructive: boolean;
	warnUnresolvedVars: boolean;
	confirmCloseUnsaved: boolean;
	secretScanOnSave: boolean;
	corsDefaultOrigin: string;
	editorFontSize: number;
	editorWordWrap: boolean;
	prettyResponses: boolean;
	defaultResponseTab: 'body' | 'raw' | 'headers';
	autoStreamSse: boolean;
	vim: boolean;
	historyRetentionDays: 0 | 7 | 30 | 90;
	recordResponseBodies: boolean;
	maxHistoryEntries: number;
	notificationsEnabled: boolean;
	agentNotifications: boolean;
	notifyLongRequests: boolean;
	notifyLongRequestSecs: number;
	notifyChainRuns: boolean;
	notifyBreakingSpecChanges: boolean;
	notifySyncConflicts: boolean;
	notifyTunnelDrops: boolean;
	notifyUpdates: boolean;
	autoSync: boolean;
	cloudRequestHistory: boolean;
	aiEnabled: boolean;
	aiModel: (typeof AI_MODELS)[number]['id'];
	agentAccess: boolean;
	agentPort: number;
	agentApprovalMode: 'ask' | 'balanced' | 'auto';
	agentProtectedEnvs: string[];
	agentDeleteAlwaysAsks: boolean;
	agentApprovalTimeoutSecs: number;
	agentWriteBudgetPerSession: number;
	agentCallsPerMinute: number;
	autoCheckUpdates: boolean;
}

export type SettingsKey = keyof SettingsRecord;

type Raw = Record<string, unknown>;
type Rule<T> = (value: unknown, record: Raw) => T;

const bool = (d: boolean): Rule<boolean> => (v) => (typeof v === 'boolean' ? v : d);
const str = (d: string): Rule<string> => (v) => (typeof v === 'string' ? v : d);
const oneOf =
	<T>(d: T, choices: readonly T[]): Rule<T> =>
	(v) =>
		choices.includes(v as T) ? (v as T) : d;
/** Finite numbers rounded (halves upward) and clamped; `then` repairs what the range allows. */
const int =
	(d: number, min: number, max: number, then: (n: number) => number = (n) => n): Rule<number> =>
	(v) => {
		if (typeof v !== 'number' || !Number.isFinite(v)) return d;
		return then(Math.min(max, Math.max(min, Math.floor(v + 0.5))));
	};

export function defaultCorsOrigin(): string {
	const host = (globalThis as { location?: { hostname?: string } }).location?.hostname || 'localhost';
	return `http://${host}:3000`;
}

const DEFAULT_PROTECTED_ENVS = ['prod', 'production', 'live'];

function loadNavSections(v: unknown): NavSection[] {
	if (!Array.isArray(v)) return [];
	const out: NavSection[] = [];
	for (const entry of v) {
		if (NAV_SECTIONS.includes(entry as NavSection) && !out.includes(entry as NavSection)) out.push(entry as NavSection);
	}
	return out.length === NAV_SECTIONS.length ? [] : out;
}

function loadProtectedEnvs(v: unknown): string[] {
	if (!Array.isArray(v)) return [...DEFAULT_PROTECTED_ENVS];
	const out: string[] = [];
	for (const entry of v) {
		if (typeof entry !== 'string') continue;
		const word = entry.trim().toLowerCase();
		if (word !== '' && !out.includes(word)) out.push(word);
		if (out.length === 50) break;
	}
	return out;
}

function loadHeaders(v: unknown): Record<string, string> {
	if (v === null || typeof v !== 'object' || Array.isArray(v)) return {};
	const out: Record<string, string> = {};
	for (const [name, value] of Object.entries(v)) if (typeof value === 'string') out[name] = value;
	return out;
}

function loadApprovalMode(v: unknown, record: Raw): SettingsRecord['agentApprovalMode'] {
	if (v === 'ask' || v === 'balanced' || v === 'auto') return v;
	// Older records held a yes/no switch in place of the mode.
	const legacy = record.agentAutoAllowSafeMethods;
	if (legacy === true) return 'balanced';
	if (legacy === false) return 'ask';
	return 'balanced';
}

interface KeySpec<K extends SettingsKey> {
	label: string;
	load: Rule<SettingsRecord[K]>;
}

export const KEYS: { [K in SettingsKey]: KeySpec<K> } = {
	zoom: { label: 'Zoom', load: int(100, 50, 250) },
	specPollMs: { label: 'Spec refresh interval', load: int(10000, 2000, 600000) },
	reopenLastProject: { label: 'Reopen last project on launch', load: bool(false) },
	showSignIn: { label: 'Show sign-in button', load: bool(true) },
	showCloudFeatures: { label: 'Show cloud features', load: bool(true) },
	hiddenNavSections: { label: 'Folder panel tabs', load: loadNavSections },
	defaultGroupBy: { label: 'Group endpoints by', load: oneOf('tag', ['tag', 'path', 'method', 'none'] as const) },
	defaultEndpointView: {
		label: 'Open endpoints in',
		load: oneOf('docs', ['overview', 'docs', 'editor', 'form'] as const)
	},
	showInternalEndpoints: { label: 'Show internal endpoints', load: bool(false) },
	defaultProtocol: {
		label: 'New-request protocol',
		load: oneOf('http', ['http', 'grpc', 'graphql', 'websocket', 'mcp'] as const)
	},
	requestTimeoutMs: { label: 'Request timeout', load: int(30000, 0, 600000) },
	insecureTls: { label: 'Allow insecure TLS', load: bool(false) },
	followRedirects: { label: 'Follow redirects', load: bool(true) },
	maxRedirects: { label: 'Max redirects', load: int(10, 0, 50) },
	maxResponseBytes: { label: 'Max response size', load: int(0, 0, MAX_SAFE) },
	cookieJar: { label: 'Cookie jar', load: bool(true) },
	strictVariables: { label: 'Fail on unresolved {{variables}}', load: bool(true) },
	defaultHeaders: { label: 'Default headers', load: loadHeaders },
	httpVersion: { label: 'HTTP version', load: oneOf('auto', ['auto', 'http1', 'http2'] as const) },
	proxyUrl: { label: 'Proxy', load: str('') },
	proxyNoProxy: { label: 'Bypass (no-proxy list)', load: str('') },
	proxyUsername: { label: 'Proxy username', load: str('') },
	proxyPasswordRef: { label: 'Proxy password secret', load: str('') },
	tlsClientCertRef: { label: 'TLS material', load: str('') },
	tlsClientKeyRef: { label: 'Client key secret', load: str('') },
	tlsCaBundlePath: { label: 'CA bundle path', load: str('') },
	tlsUseOsTrustStore: { label: 'Trust the OS certificate store', load: bool(false) },
	secretStore: { label: 'Default secret store', load: oneOf('keychain', ['keychain', 'encrypted'] as const) },
	confirmDestructive: { label: 'Confirm destructive sends', load: bool(false) },
	warnUnresolvedVars: { label: 'Warn on unresolved variables', load: bool(true) },
	confirmCloseUnsaved: { label: 'Confirm closing unsaved tabs', load: bool(true) },
	secretScanOnSave: { label: 'Scan for secrets on save', load: bool(true) },
	corsDefaultOrigin: {
		label: 'Default origin for CORS checks',
		load: (v) => (typeof v === 'string' && v.trim() !== '' ? v : defaultCorsOrigin())
	},
	editorFontSize: { label: 'Editor font size', load: int(13, 0, 32, (n) => (n === 0 ? 13 : n)) },
	editorWordWrap: { label: 'Wrap long lines', load: bool(true) },
	prettyResponses: { label: 'Pretty-print responses', load: bool(true) },
	defaultResponseTab: { label: 'Default response tab', load: oneOf('body', ['body', 'raw', 'headers'] as const) },
	autoStreamSse: { label: 'Auto-stream SSE', load: bool(true) },
	vim: { label: 'Vim mode', load: bool(false) },
	historyRetentionDays: { label: 'Keep run history', load: oneOf(0, [0, 7, 30, 90] as const) },
	recordResponseBodies: { label: 'Record response bodies', load: bool(true) },
	maxHistoryEntries: { label: 'Max history entries', load: int(500, 0, 10000, (n) => (n === 0 ? 500 : n)) },
	notificationsEnabled: { label: 'System notifications', load: bool(true) },
	agentNotifications: { label: 'Notify me when an agent is waiting', load: bool(true) },
	notifyLongRequests: { label: 'A long request finished', load: bool(true) },
	notifyLongRequestSecs: { label: 'Long request threshold', load: int(10, 0, 3600, (n) => Math.max(1, n)) },
	notifyChainRuns: { label: 'A chain run finished', load: bool(true) },
	notifyBreakingSpecChanges: { label: 'A breaking spec change was detected', load: bool(true) },
	notifySyncConflicts: { label: 'Cloud sync hit a conflict', load: bool(true) },
	notifyTunnelDrops: { label: 'A tunnel disconnected', load: bool(true) },
	notifyUpdates: { label: 'A new version is available', load: bool(true) },
	autoSync: { label: 'Sync automatically', load: bool(true) },
	cloudRequestHistory: { label: 'Cloud request history', load: bool(false) },
	aiEnabled: { label: 'Enable AI assist', load: bool(false) },
	aiModel: { label: 'Model', load: oneOf(AI_MODELS[0].id, AI_MODELS.map((m) => m.id)) },
	agentAccess: { label: 'Agent access (MCP)', load: bool(false) },
	agentPort: { label: 'Server port', load: int(0, 0, 65535) },
	agentApprovalMode: { label: 'Approval mode', load: loadApprovalMode },
	agentProtectedEnvs: { label: 'Protected environments', load: loadProtectedEnvs },
	agentDeleteAlwaysAsks: { label: 'DELETE always asks', load: bool(true) },
	agentApprovalTimeoutSecs: { label: 'Approval timeout', load: int(120, 0, 600, (n) => Math.max(15, n)) },
	agentWriteBudgetPerSession: { label: 'Writing requests per session', load: int(50, 0, 10000) },
	agentCallsPerMinute: { label: 'Calls per minute', load: int(60, 0, 10000) },
	autoCheckUpdates: { label: 'Check for updates on launch', load: bool(true) }
};

export const SETTINGS_KEYS = Object.keys(KEYS) as SettingsKey[];

/** Builds the full record from anything stored, key by key; unknown keys disappear. */
export function loadRecord(raw: unknown): SettingsRecord {
	const source: Raw = raw !== null && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Raw) : {};
	const out: Record<string, unknown> = {};
	for (const key of SETTINGS_KEYS) out[key] = (KEYS[key].load as Rule<unknown>)(source[key], source);
	return out as unknown as SettingsRecord;
}

export const defaults = (): SettingsRecord => loadRecord({});

export const THEME_LABEL = 'Color theme';

export const SECTIONS: { title: string; slug: string; keys: (SettingsKey | 'theme')[] }[] = [
	{
		title: 'General',
		slug: 'general',
		keys: ['theme', 'zoom', 'specPollMs', 'reopenLastProject', 'showSignIn', 'showCloudFeatures', 'hiddenNavSections']
	},
	{
		title: 'Endpoints',
		slug: 'endpoints',
		keys: ['defaultGroupBy', 'defaultEndpointView', 'showInternalEndpoints', 'defaultProtocol']
	},
	{
		title: 'Sending',
		slug: 'sending',
		keys: [
			'requestTimeoutMs',
			'insecureTls',
			'followRedirects',
			'maxRedirects',
			'maxResponseBytes',
			'cookieJar',
			'strictVariables',
			'defaultHeaders'
		]
	},
	{
		title: 'Network',
		slug: 'network',
		keys: [
			'httpVersion',
			'proxyUrl',
			'proxyNoProxy',
			'proxyUsername',
			'proxyPasswordRef',
			'tlsClientCertRef',
			'tlsClientKeyRef',
			'tlsCaBundlePath',
			'tlsUseOsTrustStore'
		]
	},
	{ title: 'Security', slug: 'security', keys: ['secretStore'] },
	{
		title: 'Guards',
		slug: 'guards',
		keys: ['confirmDestructive', 'warnUnresolvedVars', 'confirmCloseUnsaved', 'secretScanOnSave', 'corsDefaultOrigin']
	},
	{
		title: 'Editor & response',
		slug: 'editor',
		keys: ['editorFontSize', 'editorWordWrap', 'prettyResponses', 'defaultResponseTab', 'autoStreamSse', 'vim']
	},
	{ title: 'History', slug: 'history', keys: ['historyRetentionDays', 'recordResponseBodies', 'maxHistoryEntries'] },
	{
		title: 'Notifications',
		slug: 'notifications',
		keys: [
			'notificationsEnabled',
			'agentNotifications',
			'notifyLongRequests',
			'notifyLongRequestSecs',
			'notifyChainRuns',
			'notifyBreakingSpecChanges',
			'notifySyncConflicts',
			'notifyTunnelDrops',
			'notifyUpdates'
		]
	},
	{ title: 'Cloud', slug: 'cloud', keys: ['autoSync', 'cloudRequestHistory'] },
	{
		title: 'AI',
		slug: 'ai',
		keys: [
			'aiEnabled',
			'aiModel',
			'agentAccess',
			'agentPort',
			'agentApprovalMode',
			'agentProtectedEnvs',
			'agentDeleteAlwaysAsks',
			'agentApprovalTimeoutSecs',
			'agentWriteBudgetPerSession',
			'agentCallsPerMinute'
		]
	},
	{ title: 'Updates', slug: 'updates', keys: ['autoCheckUpdates'] }
];
