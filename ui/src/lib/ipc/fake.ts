// A stand-in for the native side in tests: it answers calls and delivers channel messages
// and events over the same wire as the shell.
import { HANDLER_NAME } from './bridge';

export type FakeCommand = (args: Record<string, unknown>) => unknown;

/**
 * A stand-in for the native URL reader (`url_hosts`): the page's tests run without the engine,
 * whose own reading of hosts is tested against a loopback listener.
 */
export const readHostsForTests = async (urls: string[], vars: Record<string, string>): Promise<(string | null)[]> =>
	urls.map((written) => {
		const url = written.trim().replace(/\{\{\s*([^{}]+?)\s*\}\}/g, (whole, name: string) => (Object.hasOwn(vars, name) ? vars[name]! : whole));
		const text = /^[a-z][a-z0-9+.-]*:\/\//i.test(url) ? url.replace(/^grpc(s?):/i, 'http$1:') : `http://${url}`;
		const authority = text.slice(text.indexOf('//') + 2).split(/[/?#]/)[0]!;
		if (authority.includes('{{') || authority === '') return null;
		try {
			return new URL(text).host.toLowerCase() || null;
		} catch {
			return null;
		}
	});

/**
 * Stamps of fake files, as the native side hands them out with each read: one per stored
 * object, so a file replaced in a test's map (a write, an outside change) has a new one.
 */
export function fakeStamps(): (file: unknown) => string {
	const ids = new WeakMap<object, number>();
	let next = 0;
	return (file) => {
		if (typeof file !== 'object' || file === null) return 'none';
		if (!ids.has(file)) ids.set(file, ++next);
		return `s${ids.get(file)}`;
	};
}

/** The native refusal of a save over a file that changed since its stamp was taken. */
export const changedSinceReadError = (path: string) => `cannot write ${path}: the file changed since it was read; open it again and redo the change`;

/** `write_collection` over a test's files by path, refusing a stale stamp as the native side does. */
export function collectionWriter(files: Map<string, unknown>, stampOf: (file: unknown) => string): FakeCommand {
	return ({ workspaceDir, name, collection, stamp }) => {
		const path = `${String(workspaceDir)}/${String(name)}`;
		if (stamp !== undefined && stamp !== stampOf(files.get(path))) throw changedSinceReadError(path);
		files.set(path, collection);
		return stampOf(collection);
	};
}

/**
 * A stand-in for the native credential rule (`credential_names`) in the page's tests: a name is
 * one when a word part of it is of a credential family; the native rule's own table tests it.
 */
export const credentialNamesForTests = async (names: string[]): Promise<string[]> =>
	names.filter((name) => {
		const parts = name.replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase().split(/[^a-z]+/);
		return parts.some((part) => ['authorization', 'cookie', 'key', 'token', 'secret', 'password', 'session', 'sid'].includes(part));
	});

const SHAPES_FOR_TESTS =
	/\bAKIA[A-Z0-9]{16}\b|\bgh[pousr]_[A-Za-z0-9]{30,}|\bxox[abprs]-[A-Za-z0-9-]{10,}|\bsk_(?:live|test)_[A-Za-z0-9]{10,}|\beyJ[\w-]+\.[\w-]+\.[\w-]+|[\w.+-]+@[\w-]+\.[\w.-]*\w/g;

/**
 * A stand-in for `credential_spans`: a few fixed key forms, JWTs, email addresses, the token after
 * a leading Bearer or Basic, and words as mixed as random text; the native rule's own table tests
 * the real one.
 */
export const credentialSpansForTests = async (texts: string[], names: string[] = []) => ({
	spans: texts.map((text) => {
		const scheme = /^(\s*(?:Bearer|Basic)\s+)(\S+)\s*$/i.exec(text);
		if (scheme && !scheme[2]!.includes('{{')) return [{ at: scheme[1]!.length, length: scheme[2]!.length, kind: 'authScheme' }];
		return [...text.matchAll(SHAPES_FOR_TESTS)].map((m) => ({ at: m.index, length: m[0].length, kind: m[0].includes('@') ? 'email' : m[0].startsWith('eyJ') ? 'genericJwt' : 'key' }));
	}),
	random: texts.map((text) => {
		const word = text.trim();
		if (word.length < 16 || !/^[A-Za-z0-9+/=_\-.~:]+$/.test(word)) return false;
		const classes = [...word.replace(/[^A-Za-z0-9]/g, '')].map((c) => (/\d/.test(c) ? 0 : /[A-Z]/.test(c) ? 1 : 2));
		return classes.filter((c, i) => i > 0 && c !== classes[i - 1]).length * 4 >= word.length;
	}),
	names: await credentialNamesForTests(names)
});

/** A stand-in for `url_host_names`: those of `names` whose placeholder sits in some URL's authority. */
export const hostNamesForTests = async (urls: string[], names: string[]): Promise<string[]> => {
	const authorities = urls.map((url) => url.trim().replace(/^[a-z][a-z0-9+.-]*:/i, '').replace(/^[/\\]+/, '').split(/[/?#]/)[0]!);
	return names.filter((name) => authorities.some((a) => [...a.matchAll(/\{\{\s*([^{}]+?)\s*\}\}/g)].some((m) => m[1] === name)));
};

interface Hooks {
	deliver(channel: number, index: number, message: unknown): void;
	close(channel: number, count: number): void;
	event(name: string, payload: unknown): void;
	closeRequested(): Promise<boolean>;
}

type Scope = typeof globalThis & {
	webkit?: { messageHandlers?: Record<string, { postMessage(text: string): Promise<unknown> }> };
	__MORVANE_IPC__?: Hooks;
};

export class FakeNative {
	readonly calls: { cmd: string; args: Record<string, unknown>; text: string }[] = [];
	private readonly commands = new Map<string, FakeCommand>();

	constructor() {
		(globalThis as Scope).webkit = {
			messageHandlers: { [HANDLER_NAME]: { postMessage: (text) => this.answer(text) } }
		};
		this.on('url_hosts', ({ urls, variables }) => readHostsForTests(urls as string[], (variables ?? {}) as Record<string, string>));
		this.on('url_host_names', ({ urls, names }) => hostNamesForTests(urls as string[], names as string[]));
		this.on('credential_spans', ({ texts, names }) => credentialSpansForTests(texts as string[], (names ?? []) as string[]));
	}

	/** Registers a command; a handler that throws fails the call with what it threw. */
	on(cmd: string, handler: FakeCommand): this {
		this.commands.set(cmd, handler);
		return this;
	}

	/**
	 * Emulates the key-value store plugin: `stores` holds what each file holds in memory,
	 * `saved` what was last written to disk.
	 */
	withStores(): this {
		const rids: string[] = [];
		const file = (args: Record<string, unknown>) => {
			const path = rids[Number(args.rid)];
			if (path === undefined) throw `store ${String(args.rid)} not found`;
			return this.stores.get(path)!;
		};
		this.on('plugin:store|load', ({ path }) => {
			const name = String(path);
			let rid = rids.indexOf(name);
			if (rid < 0) {
				rid = rids.push(name) - 1;
				if (!this.stores.has(name)) this.stores.set(name, structuredClone(this.saved.get(name) ?? {}));
			}
			return rid;
		});
		this.on('plugin:store|get', (args) => {
			const data = file(args);
			const key = String(args.key);
			return key in data ? [data[key], true] : [null, false];
		});
		this.on('plugin:store|set', (args) => {
			file(args)[String(args.key)] = args.value;
		});
		this.on('plugin:store|delete', (args) => {
			const data = file(args);
			const had = String(args.key) in data;
			delete data[String(args.key)];
			return had;
		});
		this.on('plugin:store|save', (args) => {
			this.saved.set(rids[Number(args.rid)]!, structuredClone(file(args)));
		});
		return this;
	}

	readonly stores = new Map<string, Record<string, unknown>>();
	readonly saved = new Map<string, Record<string, unknown>>();

	/** The handler registered for a command, to wrap it. */
	handlerOf(cmd: string): FakeCommand | undefined {
		return this.commands.get(cmd);
	}

	/** Calls made to one command, in order. */
	argsOf(cmd: string): Record<string, unknown>[] {
		return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
	}

	deliver(channel: number, index: number, message: unknown): void {
		this.hooks().deliver(channel, index, message);
	}

	close(channel: number, count: number): void {
		this.hooks().close(channel, count);
	}

	event(name: string, payload: unknown): void {
		this.hooks().event(name, payload);
	}

	/** What the native side does when the window is asked to close. */
	requestClose(): Promise<boolean> {
		return this.hooks().closeRequested();
	}

	uninstall(): void {
		delete (globalThis as Scope).webkit;
	}

	private hooks(): Hooks {
		const hooks = (globalThis as Scope).__MORVANE_IPC__;
		if (!hooks) throw new Error('the IPC module is not loaded');
		return hooks;
	}

	private async answer(text: string): Promise<string> {
		const { cmd, args } = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
		this.calls.push({ cmd, args, text });
		const handler = this.commands.get(cmd);
		if (!handler) return JSON.stringify({ err: `Command ${cmd} not found` });
		try {
			return JSON.stringify({ ok: (await handler(args)) ?? null });
		} catch (error) {
			return JSON.stringify({ err: error });
		}
	}
}
