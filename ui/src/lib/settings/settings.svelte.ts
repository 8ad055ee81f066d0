// The settings store: one per window, owning the settings document in local storage.
import { setSendOptions, type SendOptionsArgs } from '$lib/ipc';
import {
	NAV_SECTIONS,
	SECTIONS,
	SETTINGS_KEYS,
	defaults,
	loadRecord,
	type NavSection,
	type SettingsKey,
	type SettingsRecord
} from './schema';

export const STORAGE_KEY = 'morvane-settings';

/** What the settings need of the themes store. */
export interface ThemeLink {
	/** The id of the theme in use. */
	current(): string;
	/** Switches to the theme when the id names a known one; false otherwise. */
	select(id: string): boolean;
}

const noThemes: ThemeLink = { current: () => 'dark', select: () => false };

function storage(): Storage | undefined {
	try {
		return (globalThis as { localStorage?: Storage }).localStorage;
	} catch {
		return undefined;
	}
}

/** Root font size for a zoom percentage: 13 px at 100 %. */
export const rootFontSize = (zoom: number) => `${(13 * zoom) / 100}px`;

function applyZoom(zoom: number): void {
	const root = (globalThis as { document?: Document }).document?.documentElement;
	if (root) root.style.fontSize = rootFontSize(zoom);
}

/** Whole-line comments go; a comment after a value stays and fails the parse. */
export function stripLineComments(text: string): string {
	return text
		.split('\n')
		.filter((line) => !/^[ \t]*\/\//.test(line))
		.join('\n');
}

const SLUGS = new Set([...SECTIONS.map((s) => s.slug), 'other']);

/** Lifts the members of section objects to the top level, later duplicates winning. */
export function flatten(doc: unknown): Record<string, unknown> {
	const flat: Record<string, unknown> = {};
	if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) return flat;
	for (const [name, value] of Object.entries(doc)) {
		if (SLUGS.has(name) && value !== null && typeof value === 'object' && !Array.isArray(value)) {
			for (const [key, inner] of Object.entries(value)) {
				delete flat[key];
				flat[key] = inner;
			}
		} else {
			delete flat[name];
			flat[name] = value;
		}
	}
	return flat;
}

/** A copy whose lists and objects are copies too: the record's members nest no deeper. */
function copyRecord(record: SettingsRecord): SettingsRecord {
	const copy = { ...record } as Record<string, unknown>;
	for (const [key, value] of Object.entries(copy)) {
		if (Array.isArray(value)) copy[key] = value.map((item) => (item !== null && typeof item === 'object' ? structuredClone(item) : item));
		else if (value !== null && typeof value === 'object') copy[key] = structuredClone(value);
	}
	return copy as unknown as SettingsRecord;
}

export interface SettingsStore extends SettingsRecord {}

// The 64 keys are accessors over one reactive record (declared through the interface above).
export class SettingsStore {
	#values = $state<SettingsRecord>(defaults());
	/** Goes up with every change of the values; `current` is kept until it does. */
	#version = $state(0);
	#current: SettingsRecord | null = null;
	#listeners = new Set<() => void>();
	#themes: ThemeLink = noThemes;
	open = $state(false);

	/**
	 * A fresh flat record of the 64 keys, as stored. Copied from a snapshot kept until the next
	 * change: taking one from the reactive record is slow, and the page's sends read it at every send.
	 */
	get current(): SettingsRecord {
		void this.#version;
		return copyRecord((this.#current ??= $state.snapshot(this.#values) as SettingsRecord));
	}

	#changed(): void {
		this.#current = null;
		this.#version += 1;
	}

	linkThemes(link: ThemeLink): void {
		this.#themes = link;
	}

	/** Called after every write; returns the function that ends the subscription. */
	subscribe(listener: () => void): () => void {
		this.#listeners.add(listener);
		return () => this.#listeners.delete(listener);
	}

	init(): void {
		let raw: unknown = {};
		try {
			const text = storage()?.getItem(STORAGE_KEY);
			if (text != null) raw = JSON.parse(text);
		} catch {
			raw = {};
		}
		this.#values = loadRecord(raw);
		this.#changed();
		applyZoom(this.#values.zoom);
	}

	/**
	 * Writes the changed keys into the document as it is stored now, so a key another window
	 * changed since this one read the document keeps that window's value.
	 */
	#write(keys: readonly SettingsKey[] = SETTINGS_KEYS): void {
		this.#changed();
		try {
			const store = storage();
			let raw: unknown = {};
			try {
				const text = store?.getItem(STORAGE_KEY);
				if (text != null) raw = JSON.parse(text);
			} catch {
				raw = {};
			}
			const next = loadRecord(raw) as unknown as Record<string, unknown>;
			const mine = this.current as unknown as Record<string, unknown>;
			for (const key of keys) next[key] = mine[key];
			store?.setItem(STORAGE_KEY, JSON.stringify(next));
		} catch {
			// Local storage that refuses writes leaves the in-memory values standing.
		}
		for (const listener of [...this.#listeners]) listener();
	}

	setZoom(value: number): void {
		this.#values.zoom = Math.min(250, Math.max(50, Math.round(value)));
		applyZoom(this.#values.zoom);
		this.#write(['zoom']);
	}
	zoomIn(): void {
		this.setZoom(this.#values.zoom + 10);
	}
	zoomOut(): void {
		this.setZoom(this.#values.zoom - 10);
	}
	zoomReset(): void {
		this.setZoom(100);
	}

	setSpecPollMs(value: number): void {
		this.#values.specPollMs = Math.min(600000, Math.max(2000, Math.round(value)));
		this.#write(['specPollMs']);
	}

	#assign<K extends SettingsKey>(key: K, value: SettingsRecord[K]): void {
		this.#values[key] = value;
		this.#write([key]);
	}
	setVim = (v: boolean) => this.#assign('vim', v);
	setReopenLastProject = (v: boolean) => this.#assign('reopenLastProject', v);
	setDefaultGroupBy = (v: SettingsRecord['defaultGroupBy']) => this.#assign('defaultGroupBy', v);
	setDefaultProtocol = (v: SettingsRecord['defaultProtocol']) => this.#assign('defaultProtocol', v);
	setDefaultEndpointView = (v: SettingsRecord['defaultEndpointView']) => this.#assign('defaultEndpointView', v);
	setHistoryRetentionDays = (v: SettingsRecord['historyRetentionDays']) => this.#assign('historyRetentionDays', v);
	setSecretStore = (v: SettingsRecord['secretStore']) => this.#assign('secretStore', v);
	setShowSignIn = (v: boolean) => this.#assign('showSignIn', v);

	setNavSectionVisible(section: NavSection, visible: boolean): void {
		const hidden = this.#values.hiddenNavSections.filter((s) => s !== section);
		if (!visible) {
			// Every section can't be hidden at once.
			if (hidden.length + 1 >= NAV_SECTIONS.length) return;
			hidden.push(section);
		}
		this.#assign('hiddenNavSections', hidden);
	}

	/** Assigns the given keys as they are; callers pass values their controls bounded. */
	update(partial: Partial<SettingsRecord>): void {
		const keys = (Object.keys(partial) as SettingsKey[]).filter((key) => SETTINGS_KEYS.includes(key));
		for (const key of keys) (this.#values as unknown as Record<string, unknown>)[key] = partial[key];
		if ('zoom' in partial) applyZoom(this.#values.zoom);
		this.#write(keys);
	}

	/** The sectioned JSON form, with the theme in use. */
	toJSON(): string {
		const record: Record<string, unknown> = { theme: this.#themes.current(), ...this.current };
		const placed = new Set<string>();
		const out: Record<string, Record<string, unknown>> = {};
		for (const section of SECTIONS) {
			const members: Record<string, unknown> = {};
			for (const key of section.keys) {
				if (!(key in record) || placed.has(key)) continue;
				members[key] = record[key];
				placed.add(key);
			}
			if (Object.keys(members).length > 0) out[section.slug] = members;
		}
		const other: Record<string, unknown> = {};
		for (const [key, value] of Object.entries(record)) if (!placed.has(key)) other[key] = value;
		if (Object.keys(other).length > 0) out.other = other;
		return JSON.stringify(out, null, 2);
	}

	/** Replaces the document from a sectioned or flat JSON text; throws the parse error. */
	applyJSON(text: string): void {
		const flat = flatten(JSON.parse(stripLineComments(text)));
		if (typeof flat.theme === 'string') this.#themes.select(flat.theme);
		this.#values = loadRecord(flat);
		applyZoom(this.#values.zoom);
		this.#write();
	}

	static {
		for (const key of SETTINGS_KEYS) {
			Object.defineProperty(SettingsStore.prototype, key, {
				get(this: SettingsStore) {
					return this.#values[key];
				},
				set(this: SettingsStore, value: unknown) {
					this.update({ [key]: value });
				},
				configurable: true
			});
		}
	}
}

/** The `set_send_options` arguments that the settings give. */
export function sendOptionsFrom(s: SettingsRecord): SendOptionsArgs {
	const proxyUrl = s.proxyUrl.trim();
	let proxy: SendOptionsArgs['proxy'] = null;
	if (proxyUrl !== '') {
		proxy = { url: proxyUrl };
		const noProxy = s.proxyNoProxy.trim();
		if (noProxy !== '') proxy.noProxy = noProxy;
		const username = s.proxyUsername.trim();
		const passwordRef = s.proxyPasswordRef.trim();
		if (username !== '' && passwordRef !== '') proxy.auth = { username, passwordRef };
	}
	const tls: NonNullable<SendOptionsArgs['tls']> = {};
	const cert = s.tlsClientCertRef.trim();
	const key = s.tlsClientKeyRef.trim();
	const ca = s.tlsCaBundlePath.trim();
	if (cert !== '') tls.clientCertRef = cert;
	if (key !== '') tls.clientKeyRef = key;
	if (ca !== '') tls.caBundlePath = ca;
	if (s.tlsUseOsTrustStore) tls.useOsTrustStore = true;
	return {
		timeoutMs: s.requestTimeoutMs,
		insecure: s.insecureTls,
		followRedirects: s.followRedirects,
		maxRedirects: s.maxRedirects,
		maxResponseBytes: s.maxResponseBytes,
		cookies: s.cookieJar,
		strictVariables: s.strictVariables,
		httpVersion: s.httpVersion,
		proxy,
		tls: Object.keys(tls).length > 0 ? tls : null
	};
}

/**
 * The main window's send-defaults observer: sends now, then again whenever a change of the
 * settings changes what it sends. Failures are ignored; the next change sends again.
 */
export function watchSendDefaults(store: SettingsStore): () => void {
	let last: string | null = null;
	const push = () => {
		const options = sendOptionsFrom(store.current);
		const text = JSON.stringify(options);
		if (text === last) return;
		last = text;
		setSendOptions(options).catch(() => {});
	};
	push();
	return store.subscribe(push);
}

export const settings = new SettingsStore();
