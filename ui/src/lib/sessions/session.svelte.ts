// One open streaming session (a gRPC stream or a WebSocket) of a request tab, with its log.
import { errorText } from '$lib/app/toast';
import type { DuplexHandle, SessionMessage } from '$lib/ipc/commands';

export interface LogLine {
	at: number;
	dir: 'in' | 'out' | 'info' | 'error';
	text: string;
}

export type SessionState = 'idle' | 'opening' | 'open' | 'closed';

export const LOG_LIMIT = 1000;

export class StreamSession {
	state = $state<SessionState>('idle');
	log = $state<LogLine[]>([]);
	sendClosed = $state(false);
	/** The message being written, kept with the session so that a key can send it too. */
	draft = $state('');
	draftIsBinary = $state(false);
	problem = $state<string | null>(null);
	#handle: DuplexHandle | null = null;

	#push(dir: LogLine['dir'], text: string): void {
		const next = [...this.log, { at: Date.now(), dir, text }];
		this.log = next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
	}

	/** What the native side reports on the session's channel. */
	receive(message: SessionMessage): void {
		switch (message.type) {
			case 'open':
				this.state = 'open';
				this.#push('info', 'Connected');
				break;
			case 'text':
				this.#push('in', message.data);
				break;
			case 'binary':
				this.#push('in', `binary (base64) ${message.data}`);
				break;
			case 'closed': {
				this.state = 'closed';
				this.#handle = null;
				const why = [message.code, message.reason, message.status, message.message].filter((x) => x !== undefined && x !== null && x !== '');
				this.#push('info', why.length ? `Closed · ${why.join(' ')}` : 'Closed');
				break;
			}
			case 'error':
				this.#push('error', message.message ?? 'The session failed.');
				break;
		}
	}

	async open(connect: (onEvent: (m: SessionMessage) => void) => Promise<DuplexHandle>): Promise<void> {
		if (this.state === 'opening' || this.state === 'open') return;
		this.state = 'opening';
		this.sendClosed = false;
		this.log = [];
		try {
			const handle = await connect((m) => this.receive(m));
			this.#handle = handle;
			if (this.state === 'opening') this.state = 'open';
		} catch (error) {
			this.state = 'closed';
			this.#push('error', errorText(error));
		}
	}

	/** Sends the message being written, as text or, when so marked, as hex bytes. */
	async sendDraft(): Promise<void> {
		this.problem = null;
		if (!this.draftIsBinary) return this.send(this.draft);
		const bytes = hexBytes(this.draft);
		if (!bytes) {
			this.problem = 'Binary messages are written as hex bytes, such as 0a ff 10.';
			return;
		}
		await this.sendBinary(bytes, this.draft.trim());
	}

	/** Send in the session's tab: opens it with `open` when it is not open, else sends the draft. */
	sendOrOpen(open: () => void): boolean {
		if (this.state === 'open') {
			if (!this.sendClosed) void this.sendDraft();
		} else if (this.state !== 'opening') open();
		return true;
	}

	async send(text: string): Promise<void> {
		await this.#call(() => this.#handle!.send(text), text);
	}

	async sendBinary(bytes: Uint8Array, shown: string): Promise<void> {
		await this.#call(() => this.#handle!.sendBinary(bytes), `binary ${shown}`);
	}

	async closeSend(): Promise<void> {
		await this.#call(() => this.#handle!.closeSend(), null);
		this.sendClosed = true;
	}

	async close(): Promise<void> {
		if (!this.#handle) return;
		const handle = this.#handle;
		try {
			await handle.close();
		} catch (error) {
			this.#push('error', errorText(error));
		}
	}

	async #call(action: () => Promise<void>, shown: string | null): Promise<void> {
		if (!this.#handle) return;
		try {
			await action();
			if (shown !== null) this.#push('out', shown);
		} catch (error) {
			this.#push('error', errorText(error));
		}
	}
}

/** Sessions by tab, so that a session outlives its form being redrawn. */
const sessions = new Map<string, StreamSession>();
export function sessionFor(tabKey: string): StreamSession {
	let s = sessions.get(tabKey);
	if (!s) sessions.set(tabKey, (s = new StreamSession()));
	return s;
}

/** Hex text such as "0a ff" as bytes; null when it is not hex. */
export function hexBytes(text: string): Uint8Array | null {
	const clean = text.replace(/\s+/g, '');
	if (clean.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(clean)) return null;
	return Uint8Array.from(clean.match(/../g) ?? [], (h) => parseInt(h, 16));
}
