// The inherited send settings the settings editors show: which value applies and from which layer.
import { formatSize } from '$lib/response/format';

export type SettingSource = 'request' | 'collection' | 'provider' | 'global';
export interface Sourced<T = unknown> {
	value: T;
	source: SettingSource;
	name?: string;
}
export type EffectiveSettings = Record<string, Sourced | boolean | undefined>;

export const INHERITED_KEYS = ['timeoutMs', 'insecure', 'followRedirects', 'maxRedirects', 'maxResponseBytes', 'httpVersion'] as const;
export type InheritedKey = (typeof INHERITED_KEYS)[number];

export const LAYER_LABELS: Record<SettingSource, string> = {
	request: 'this request',
	collection: 'this folder',
	provider: 'this API provider',
	global: 'global settings'
};

const HTTP_VERSIONS: Record<string, string> = { auto: 'Auto (ALPN)', http1: 'HTTP/1.1', http2: 'HTTP/2 (prior knowledge)' };

export function settingText(key: InheritedKey, value: unknown): string {
	switch (key) {
		case 'timeoutMs': {
			const ms = Number(value);
			if (ms <= 0) return 'no timeout';
			if (ms < 1000) return `${ms} ms`;
			const s = ms / 1000;
			return `${Number.isInteger(s) ? s : s.toFixed(1)} s`;
		}
		case 'maxResponseBytes':
			return Number(value) <= 0 ? 'unlimited' : formatSize(Number(value));
		case 'maxRedirects':
			return String(value);
		case 'httpVersion':
			return HTTP_VERSIONS[String(value)] ?? String(value);
		default:
			return value ? 'on' : 'off';
	}
}

export function originText(s: Sourced): string {
	if ((s.source === 'provider' || s.source === 'collection') && s.name) return `${s.source} ${s.name}`;
	return { request: 'this request', collection: 'collection defaults', provider: 'provider', global: 'global settings' }[s.source];
}

export const inheritedText = (key: InheritedKey, s: Sourced | undefined) =>
	s ? `${settingText(key, s.value)} — from ${originText(s)}` : 'resolving…';

export function proxyText(p: { url?: string; auth?: { username?: string }; noProxy?: string }): string {
	return [p.url ?? '', p.auth?.username ? `as ${p.auth.username}` : '', p.noProxy ? `bypass ${p.noProxy}` : ''].filter(Boolean).join(' · ');
}

export function tlsText(t: { clientCertRef?: string; clientKeyRef?: string; caBundlePath?: string; useOsTrustStore?: boolean }): string {
	const parts = [
		t.clientCertRef ? `client cert ${t.clientCertRef}` : '',
		t.clientKeyRef ? `key ${t.clientKeyRef}` : '',
		t.caBundlePath ? `CA bundle ${t.caBundlePath}` : '',
		t.useOsTrustStore ? 'OS trust store' : ''
	].filter(Boolean);
	return parts.length ? parts.join(' · ') : 'no TLS material';
}

/** Asks again for every new input and keeps only the newest answer; a failure keeps "resolving…". */
export class EffectiveQuery {
	#asked = 0;
	constructor(
		private readonly ask: (settings: unknown, layers: unknown, workspaceDir: string | null) => Promise<unknown>,
		private readonly take: (answer: EffectiveSettings | null) => void
	) {}

	run(settings: unknown, layers: unknown, workspaceDir: string | null): void {
		const asked = ++this.#asked;
		this.take(null);
		this.ask(settings, layers, workspaceDir).then(
			(answer) => asked === this.#asked && this.take(answer as EffectiveSettings),
			() => {}
		);
	}
}
