import { describe, expect, it } from 'vitest';
import { AccountStore, displayNameOf, initialsOf, type AccountDeps, type Me } from './account.svelte';

const me = (over: Partial<Me> = {}): Me => ({ userId: 'u1', orgId: 'o1', ...over });

function store(over: Partial<AccountDeps> = {}) {
	return new AccountStore({
		status: async () => ({ connected: true, baseUrl: 'https://cloud.example', me: me({ firstName: 'Ada' }) }),
		login: async () => me({ email: 'ada@example.com' }),
		loginCancel: async () => {},
		disconnect: async () => {},
		cloudFeatures: () => true,
		...over
	});
}

describe('display name and initials', () => {
	it.each<[Partial<Me>, string, string]>([
		[{ firstName: 'Ada', lastName: 'Lovelace', email: 'a@x' }, 'Ada Lovelace', 'AL'],
		[{ lastName: 'Lovelace' }, 'Lovelace', 'L'],
		[{ firstName: null, lastName: null, email: 'ada@example.com' }, 'ada@example.com', 'A'],
		[{ email: null }, 'u1', 'U']
	])('%j', (fields, name, initials) => {
		expect(displayNameOf(me(fields))).toBe(name);
		expect(initialsOf(displayNameOf(me(fields)))).toBe(initials);
	});

	it('is null without a user, whose initials are "?"', () => {
		expect(displayNameOf(null)).toBeNull();
		expect(initialsOf(null)).toBe('?');
	});
});

describe('account store', () => {
	it('refresh takes the status; an unreachable service leaves connected false with the base URL', async () => {
		const s = store();
		await s.refresh();
		expect([s.connected, s.displayName, s.baseUrl]).toEqual([true, 'Ada', 'https://cloud.example']);
		const offline = store({ status: async () => ({ connected: false, baseUrl: 'https://cloud.example' }) });
		await offline.refresh();
		expect([offline.connected, offline.me, offline.baseUrl]).toEqual([false, null, 'https://cloud.example']);
	});

	it('a failed refresh keeps the last values', async () => {
		let fail = false;
		const s = store({
			status: async () => {
				if (fail) throw 'boom';
				return { connected: true, me: me() };
			}
		});
		await s.refresh();
		fail = true;
		await s.refresh();
		expect([s.connected, s.me?.userId]).toEqual([true, 'u1']);
	});

	it('sign-in connects, and clears signingIn also when it fails', async () => {
		const s = store();
		const pending = s.signIn();
		expect(s.signingIn).toBe(true);
		expect((await pending).email).toBe('ada@example.com');
		expect([s.connected, s.signingIn, s.displayName, s.baseUrl]).toEqual([true, false, 'ada@example.com', 'https://cloud.example']);
		const failing = store({
			login: async () => {
				throw 'sign-in canceled';
			}
		});
		await expect(failing.signIn()).rejects.toBe('sign-in canceled');
		expect([failing.signingIn, failing.connected]).toEqual([false, false]);
	});

	it('sign-out clears the user and keeps the base URL; a failed one changes nothing', async () => {
		const s = store();
		await s.refresh();
		await s.signOut();
		expect([s.connected, s.me, s.baseUrl]).toEqual([false, null, 'https://cloud.example']);
		const stuck = store({
			disconnect: async () => {
				throw 'keyring locked';
			}
		});
		await stuck.refresh();
		await expect(stuck.signOut()).rejects.toBe('keyring locked');
		expect(stuck.connected).toBe(true);
	});

	it('cloudUi follows the cloud-features setting whatever the connection', async () => {
		const s = store({ cloudFeatures: () => false });
		await s.refresh();
		expect([s.connected, s.cloudUi]).toEqual([true, false]);
	});
});
