// What the page knows of the cloud connection, and the browser sign-in that changes it.
import { syncDisconnect, syncLogin, syncLoginCancel, syncStatus } from '$lib/ipc';
import { settings } from '$lib/settings/settings.svelte';

export interface Me {
	userId: string;
	orgId: string;
	role?: string;
	viaDevice?: boolean;
	email?: string | null;
	firstName?: string | null;
	lastName?: string | null;
}

export interface ConnectionStatus {
	connected: boolean;
	baseUrl?: string;
	me?: Me;
}

export interface AccountDeps {
	status: () => Promise<ConnectionStatus>;
	login: () => Promise<Me>;
	loginCancel: () => Promise<void>;
	disconnect: () => Promise<void>;
	cloudFeatures: () => boolean;
}

/** The names joined, else the e-mail address, else the user id; null without a user. */
export function displayNameOf(me: Me | null | undefined): string | null {
	if (!me) return null;
	const names = [me.firstName, me.lastName].filter((n): n is string => typeof n === 'string' && n !== '');
	const joined = names.join(' ').trim();
	if (joined !== '') return joined;
	return me.email ?? me.userId;
}

/** The first letters of the first two words, upper-cased; "?" without any. */
export function initialsOf(name: string | null): string {
	const words = (name ?? '').split(/\s+/).filter((w) => w !== '');
	const letters = words
		.slice(0, 2)
		.map((w) => [...w][0]!.toUpperCase())
		.join('');
	return letters === '' ? '?' : letters;
}

export class AccountStore {
	connected = $state(false);
	me = $state<Me | null>(null);
	baseUrl = $state<string | null>(null);
	signingIn = $state(false);
	readonly displayName = $derived(displayNameOf(this.me));

	constructor(private readonly deps: AccountDeps) {}

	get cloudUi(): boolean {
		return this.deps.cloudFeatures();
	}

	async refresh(): Promise<void> {
		try {
			const status = await this.deps.status();
			this.connected = status.connected === true;
			this.me = status.me ?? null;
			this.baseUrl = status.baseUrl ?? null;
		} catch {
			// the last known state stands
		}
	}

	async signIn(): Promise<Me> {
		this.signingIn = true;
		try {
			const me = await this.deps.login();
			this.me = me;
			this.connected = true;
			// The login answers only the user; the service it reached comes with the status.
			const status = await this.deps.status().catch(() => null);
			if (status?.baseUrl) this.baseUrl = status.baseUrl;
			return me;
		} finally {
			this.signingIn = false;
		}
	}

	async cancelSignIn(): Promise<void> {
		await this.deps.loginCancel().catch(() => {});
	}

	async signOut(): Promise<void> {
		await this.deps.disconnect();
		this.connected = false;
		this.me = null;
	}
}

export const account = new AccountStore({
	status: () => syncStatus<ConnectionStatus>(),
	login: () => syncLogin<Me>(),
	loginCancel: () => syncLoginCancel(),
	disconnect: () => syncDisconnect(),
	cloudFeatures: () => settings.showCloudFeatures
});
