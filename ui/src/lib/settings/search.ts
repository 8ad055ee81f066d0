// Settings search: one entry per form row, matched on its key, label, keywords and section title.
import { KEYS, SECTIONS, THEME_LABEL, type SettingsKey } from './schema';

export interface SettingsSearchEntry {
	slug: string;
	section: string;
	row: string;
	label: string;
	terms: string;
}

/** Keys searched as part of another row. */
export const ROW_OF: Partial<Record<SettingsKey, string>> = {
	maxRedirects: 'followRedirects',
	proxyNoProxy: 'proxyUrl',
	proxyUsername: 'proxyUrl',
	proxyPasswordRef: 'proxyUrl',
	tlsClientKeyRef: 'tlsClientCertRef',
	tlsCaBundlePath: 'tlsClientCertRef',
	tlsUseOsTrustStore: 'tlsClientCertRef',
	agentPort: 'agent.server'
};

export const KEYWORDS: Partial<Record<SettingsKey | 'theme', string>> = {
	theme: 'color colour dark light appearance palette',
	aiEnabled: 'anthropic claude consent ask draft',
	aiModel: 'claude opus sonnet haiku anthropic',
	zoom: 'scale font size interface bigger smaller',
	specPollMs: 'poll refresh reload interval spec',
	hiddenNavSections: 'sidebar navigator sections hide show',
	proxyUrl: 'socks5 egress corporate no_proxy bypass',
	proxyPasswordRef: 'password secret credentials',
	tlsClientCertRef: 'mtls pem certificate client key ca bundle',
	insecureTls: 'self-signed certificate ssl verify skip',
	requestTimeoutMs: 'timeout abort milliseconds',
	defaultHeaders: 'headers every request',
	showCloudFeatures: 'paid tier sync tunnels declutter',
	secretScanOnSave: 'pii hardcoded token git leak',
	cloudRequestHistory: 'upload metrics p95 drift telemetry',
	agentAccess: 'model context protocol claude code cursor server',
	agentPort: 'port listen',
	historyRetentionDays: 'retention prune days forever clear',
	editorFontSize: 'font size code editor monaco',
	notificationsEnabled: 'alerts system desktop notify'
};

export const EXTRA_ROWS: { slug: string; row: string; label: string; keywords?: string }[] = [
	{ slug: 'general', row: 'general.shortcuts', label: 'Keyboard shortcuts', keywords: 'keybindings hotkeys chords' },
	{ slug: 'guards', row: 'guards.allowlist', label: 'Secret-scan allowlist', keywords: 'allow ignore findings' },
	{ slug: 'security', row: 'security.projectTrust', label: 'Project trust', keywords: 'trust code hooks scripts functions' },
	{ slug: 'cloud', row: 'cloud.links', label: 'Cloud sync & tunnels' },
	{ slug: 'ai', row: 'ai.key', label: 'Anthropic API key', keywords: 'token byo credentials sk-ant-' },
	{ slug: 'ai', row: 'agent.server', label: 'Server', keywords: 'mcp address' },
	{ slug: 'ai', row: 'agent.tools', label: 'Tools' },
	{ slug: 'ai', row: 'agent.token', label: 'Access token' },
	{ slug: 'ai', row: 'agent.connect', label: 'Connect an agent' },
	{ slug: 'ai', row: 'agent.skill', label: 'Agent skill' },
	{ slug: 'ai', row: 'agent.memory', label: 'Agent memory' },
	{ slug: 'updates', row: 'updates.about', label: 'About Morvane', keywords: 'version release' }
];

const labelOf = (key: SettingsKey | 'theme') => (key === 'theme' ? THEME_LABEL : KEYS[key].label);

export function buildSettingsIndex(): SettingsSearchEntry[] {
	const entries: SettingsSearchEntry[] = [];
	for (const section of SECTIONS) {
		const own = new Map<string, SettingsSearchEntry>();
		const add = (row: string, label: string, terms: string) => {
			const existing = own.get(row);
			if (existing) {
				existing.terms += ` ${terms}`;
				return existing;
			}
			const entry = { slug: section.slug, section: section.title, row, label, terms: `${section.title.toLowerCase()} ${terms}` };
			own.set(row, entry);
			entries.push(entry);
			return entry;
		};
		for (const key of section.keys) {
			const row = (key !== 'theme' && ROW_OF[key]) || key;
			const rowLabel = row in KEYS || row === 'theme' ? labelOf(row as SettingsKey) : labelOf(key);
			add(row, rowLabel, [key, labelOf(key), KEYWORDS[key] ?? ''].join(' ').trim().toLowerCase());
		}
		for (const extra of EXTRA_ROWS.filter((x) => x.slug === section.slug)) {
			const terms = [section.title, extra.label, extra.keywords ?? ''].join(' ').trim().toLowerCase();
			const existing = own.get(extra.row);
			if (existing) {
				existing.label = extra.label;
				existing.terms += ` ${terms}`;
			} else add(extra.row, extra.label, terms);
		}
	}
	return entries;
}

/** Entries holding every word of the query; an empty query finds nothing. */
export function searchSettings(index: SettingsSearchEntry[], query: string): SettingsSearchEntry[] {
	const words = query.toLowerCase().split(/\s+/).filter(Boolean);
	if (words.length === 0) return [];
	return index.filter((e) => words.every((w) => e.terms.includes(w)));
}
