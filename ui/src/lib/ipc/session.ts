// For tests only (Node): the page's bridge answered by the real native dispatcher and plugins,
// run headless by morvane-ipc in one session, so stores and SQL meet the real native side.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { HANDLER_NAME } from './bridge';

type Scope = typeof globalThis & {
	webkit?: { messageHandlers?: Record<string, { postMessage(text: string): Promise<unknown> }> };
};

export const IPC_BINARY = resolve(import.meta.dirname, '../../../../build/bin/morvane-ipc');

/** Page-side answers for commands the session should not reach (by name). */
export type LocalCommand = (args: Record<string, unknown>) => unknown;

export class NativeSession {
	/** A scratch home and data folder of its own. */
	readonly home = mkdtempSync(join(tmpdir(), 'morvane-page-'));
	readonly dataDir = join(this.home, 'data');
	readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
	private readonly child: ChildProcessWithoutNullStreams;
	private readonly pending: ((line: { result?: unknown; error?: unknown }) => void)[] = [];
	private readonly local = new Map<string, LocalCommand>();

	constructor() {
		if (!existsSync(IPC_BINARY)) throw new Error(`${IPC_BINARY} is missing: build the project first`);
		this.child = spawn(IPC_BINARY, ['--session'], {
			env: { ...process.env, HOME: this.home, XDG_DATA_HOME: this.dataDir }
		});
		createInterface({ input: this.child.stdout }).on('line', (text) => {
			const line = JSON.parse(text) as { result?: unknown; error?: unknown };
			if ('result' in line || 'error' in line) this.pending.shift()?.(line);
		});
		(globalThis as Scope).webkit = {
			messageHandlers: { [HANDLER_NAME]: { postMessage: (text) => this.answer(text) } }
		};
	}

	/** Answers a command on the page side instead of in the session. */
	onLocal(cmd: string, handler: LocalCommand): this {
		this.local.set(cmd, handler);
		return this;
	}

	/**
	 * Stands in for `ensure_data_dir`, which the native side does not have yet: creates the
	 * project's `.morvane` folder and answers its database path.
	 */
	withDataDir(): this {
		return this.onLocal('ensure_data_dir', ({ workspaceDir }) => {
			const dir = join(String(workspaceDir), '.morvane');
			mkdirSync(dir, { recursive: true });
			return join(dir, 'morvane.db');
		});
	}

	private async answer(text: string): Promise<string> {
		const { cmd, args } = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
		this.calls.push({ cmd, args });
		const local = this.local.get(cmd);
		if (local) {
			try {
				return JSON.stringify({ ok: (await local(args)) ?? null });
			} catch (error) {
				return JSON.stringify({ err: error });
			}
		}
		// The session answers its calls one at a time, in the order they were written.
		const line = await new Promise<{ result?: unknown; error?: unknown }>((done) => {
			this.pending.push(done);
			this.child.stdin.write(`${text}\n`);
		});
		return JSON.stringify('error' in line ? { err: line.error } : { ok: line.result ?? null });
	}

	async close(): Promise<void> {
		delete (globalThis as Scope).webkit;
		const exited = new Promise((done) => this.child.once('exit', done));
		this.child.stdin.end();
		await exited;
		rmSync(this.home, { recursive: true, force: true });
	}
}
