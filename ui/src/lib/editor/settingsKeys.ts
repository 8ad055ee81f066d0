// What the settings-JSON editor offers and explains, key by key.
import { SETTINGS_KEYS } from '$lib/settings/schema';
import { flatten, stripLineComments } from '$lib/settings/settings.svelte';
import { isMacPlatform } from '$lib/keys/keybindings.svelte';

export interface KeyDescription {
	key: string;
	doc: string;
	values?: string[];
	quoted: boolean;
	insert: string;
}

const B = ['true', 'false'];
const d = (key: string, doc: string, values: string[] | undefined, quoted: boolean, value: string): KeyDescription => ({
	key,
	doc,
	values,
	quoted,
	insert: quoted ? JSON.stringify(value) : value
});

/** The table, with the theme ids and the current theme filled in. */
export function settingsKeyTable(themeIds: string[], currentTheme: string, mac = isMacPlatform()): KeyDescription[] {
	return [
		d('theme', 'Active color theme id.', themeIds, true, currentTheme),
		d('zoom', 'UI scale percentage (50–250).', undefined, false, '100'),
		d('specPollMs', 'Provider spec poll interval, in ms (2000–600000).', undefined, false, '10000'),
		d('vim', 'Vim keybindings in the editor (not yet implemented).', B, false, 'false'),
		d('reopenLastProject', 'Reopen the last project on launch.', B, false, 'false'),
		d('defaultGroupBy', "How the sidebar groups a provider's endpoints.", ['tag', 'path', 'method', 'none'], true, 'tag'),
		d('defaultProtocol', `Protocol for new requests (${mac ? '⌘N' : 'Ctrl+N'}).`, ['http', 'grpc', 'graphql', 'websocket', 'mcp'], true, 'http'),
		d('defaultEndpointView', 'View mode an endpoint opens in.', ['overview', 'docs', 'editor', 'form'], true, 'docs'),
		d('historyRetentionDays', 'Days of run history to keep (0 = forever).', ['0', '7', '30', '90'], false, '0'),
		d('secretStore', 'Where auth secrets are stored.', ['keychain', 'encrypted'], true, 'keychain'),
		d('showSignIn', 'Show the Sign in button in the title bar.', B, false, 'true'),
		d('requestTimeoutMs', 'Per-request timeout in ms (0 = none).', undefined, false, '30000'),
		d('insecureTls', 'Accept invalid/self-signed TLS certificates.', B, false, 'false'),
		d('followRedirects', 'Follow 3xx redirects.', B, false, 'true'),
		d('maxRedirects', 'Max redirects to follow.', undefined, false, '10'),
		d('maxResponseBytes', 'Cap the response body kept, in bytes (0 = unlimited).', undefined, false, '0'),
		d('defaultHeaders', 'Headers sent with every request (a request header wins).', undefined, false, '{}'),
		d('httpVersion', 'Default HTTP version: auto (ALPN), http1, or http2 (prior knowledge).', ['auto', 'http1', 'http2'], true, 'auto'),
		d('proxyUrl', 'Egress proxy URL including scheme (http/https/socks5); empty = none.', undefined, true, ''),
		d('proxyNoProxy', 'Hosts that bypass the proxy — conventional NO_PROXY comma list.', undefined, true, ''),
		d('proxyUsername', 'Proxy username. Sent only alongside proxyPasswordRef.', undefined, true, ''),
		d('proxyPasswordRef', 'Name of the project secret holding the proxy password — a reference, never the value.', undefined, true, ''),
		d('tlsClientCertRef', 'Name of the project secret holding the client certificate PEM (mTLS).', undefined, true, ''),
		d('tlsClientKeyRef', 'Name of the project secret holding the client private-key PEM (mTLS).', undefined, true, ''),
		d('tlsCaBundlePath', 'Path to an extra CA bundle (PEM) trusted in addition to the built-in roots.', undefined, true, ''),
		d('tlsUseOsTrustStore', 'Also trust the OS certificate store (how a corporate MITM CA is trusted).', B, false, 'false'),
		d('confirmDestructive', 'Confirm before sending DELETE/PUT/PATCH.', B, false, 'false'),
		d('warnUnresolvedVars', 'Warn before sending with unresolved {{vars}}.', B, false, 'true'),
		d('confirmCloseUnsaved', 'Confirm before closing an unsaved request tab.', B, false, 'true'),
		d('editorFontSize', 'Code-editor font size (px).', undefined, false, '13'),
		d('editorWordWrap', 'Soft-wrap long lines in the code editors.', B, false, 'true'),
		d('prettyResponses', 'Pretty-print JSON response bodies.', B, false, 'true'),
		d('defaultResponseTab', 'Which response tab opens first.', ['body', 'raw', 'headers'], true, 'body'),
		d('autoStreamSse', 'Auto-stream text/event-stream responses.', B, false, 'true'),
		d('recordResponseBodies', 'Store response bodies in run history.', B, false, 'true'),
		d('maxHistoryEntries', 'How many runs the history panel loads.', undefined, false, '500'),
		d('autoCheckUpdates', 'Check for updates on launch.', B, false, 'true')
	];
}

export interface Suggestion {
	label: string;
	insertText: string;
	/** 0-based offset in the line where the replaced text starts. */
	replaceFrom: number;
	/** What the typed text is matched against: the label, with the opening quote when one was typed. */
	filterText: string;
	detail?: string;
}

/** Completion for the text before the cursor on its line, given the whole text. */
export function settingsCompletions(lineBefore: string, text: string, keys: KeyDescription[]): Suggestion[] {
	const value = /"([^"\\]+)"\s*:\s*("?)([\w.-]*)$/.exec(lineBefore);
	if (value) {
		const [, key, quote, partial] = value;
		const desc = keys.find((k) => k.key === key);
		if (!desc?.values) return [];
		const from = lineBefore.length - partial!.length;
		return desc.values.map((v) => ({ label: v, insertText: quote ? v : desc.quoted ? JSON.stringify(v) : v, replaceFrom: from, filterText: v, detail: desc.doc }));
	}
	const word = /("?)([\w.-]*)$/.exec(lineBefore)!;
	const from = lineBefore.length - word[0].length;
	return keys
		.filter((k) => !new RegExp(`"${k.key}"\\s*:`).test(text))
		.map((k) => ({ label: k.key, insertText: `"${k.key}": ${k.insert}`, replaceFrom: from, filterText: word[1] + k.key, detail: k.doc }));
}

export function settingsHover(key: string, keys: KeyDescription[]): string | null {
	const desc = keys.find((k) => k.key === key);
	if (!desc) return null;
	return `**${desc.key}** — ${desc.doc}${desc.values ? `\n\nValues: ${desc.values.join(', ')}` : ''}`;
}

export interface SettingsProblem {
	severity: 'error' | 'warning';
	message: string;
	/** Character offsets of the marked range. */
	start: number;
	end: number;
}

const KNOWN = new Set<string>(['theme', ...SETTINGS_KEYS]);

/** The problems of a settings text: a parse error, or the keys Apply would drop. */
export function settingsProblems(text: string): SettingsProblem[] {
	let doc: unknown;
	try {
		doc = JSON.parse(stripLineComments(text));
	} catch (error) {
		const message = error instanceof Error ? error.message : String(error);
		const at = /position (\d+)/.exec(message);
		// The offset is of the text without comment lines; mapped back onto the shown text.
		const offset = at ? mapStrippedOffset(text, Number(at[1])) : 0;
		return [{ severity: 'error', message, start: offset, end: offset + 1 }];
	}
	if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) return [];
	const problems: SettingsProblem[] = [];
	for (const key of Object.keys(flatten(doc))) {
		if (KNOWN.has(key)) continue;
		const quoted = JSON.stringify(key);
		const start = text.indexOf(quoted);
		problems.push({ severity: 'warning', message: `Unknown setting "${key}" — ignored on apply.`, start: Math.max(0, start), end: Math.max(0, start) + quoted.length });
	}
	return problems;
}

function mapStrippedOffset(text: string, offset: number): number {
	let kept = 0;
	let position = 0;
	for (const line of text.split('\n')) {
		const full = line.length + 1;
		if (!/^[ \t]*\/\//.test(line)) {
			if (offset < kept + full) return position + (offset - kept);
			kept += full;
		}
		position += full;
	}
	return Math.min(offset, text.length);
}
