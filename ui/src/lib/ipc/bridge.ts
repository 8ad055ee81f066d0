/*
 * The wire between the page and the native shell; no other page module knows it.
 *
 * Call: window.webkit.messageHandlers.morvane.postMessage(TEXT), TEXT being
 *   JSON.stringify({cmd: NAME, args: OBJECT}); keys left undefined are thereby absent.
 *   The promise resolves with a JSON text, {"ok": RESULT} or {"err": ERROR}, where ERROR is
 *   the command's error text (or the structured failure object some commands answer).
 *   A result holding long strings (a response body) resolves instead with an array
 *     [TEXT, PART_1, ..., PART_N]
 *   TEXT being {"ok": RESULT, "parts": [PATH_1, ..., PATH_N]}: each long string is null in
 *   RESULT, PATH_I (an array of keys and indices, [] for RESULT itself) says where it goes, and
 *   PART_I is the string itself. A part too long to hand over this way is held by the native
 *   side: TEXT then also lists its index I under "held" (beside "parts"), PART_I is the path
 *   under the page's own origin that serves it, once, as UTF-8 bytes in pieces: PATH/OFFSET
 *   answers the bytes from OFFSET, OFFSET being where the last piece ended (0 first), with the
 *   headers Content-Length and X-Held-Rest, how many bytes are left after them; at 0 the part
 *   is gone.
 *   A rejection of the promise itself fails the call with the rejection's message.
 *
 * Channel: a call that streams carries args.onEvent = CHANNEL_ID, a positive integer unique
 *   within the page. For each message the native side evaluates
 *     window.__MORVANE_IPC__.deliver(CHANNEL_ID, INDEX, MESSAGE)
 *   with INDEX = 0, 1, 2, ... per channel and MESSAGE a JSON value, and once nothing more will
 *   be sent on it (also when the call failed, with COUNT 0 if it sent nothing)
 *     window.__MORVANE_IPC__.close(CHANNEL_ID, COUNT)
 *   COUNT being how many messages it sent. Messages reach the handler in INDEX order, whatever
 *   order they arrive in; the channel is released once COUNT messages were handled.
 *
 * Event: the native side evaluates window.__MORVANE_IPC__.event(NAME, PAYLOAD) in every window.
 *   The page sends one to every window with the call "plugin:event|emit" {event, payload}.
 *
 * Close request: when the window is asked to close (its close button, or close_panel_window),
 *   the native side calls window.__MORVANE_IPC__.closeRequested() and closes the window once the
 *   promise it returns has settled, or after a short bound when it does not. A page that answers
 *   false at once, and calls "plugin:window|keep_open", keeps the window open: it has a question
 *   for the user first, and asks for the close again once answered.
 */

export const HANDLER_NAME = 'morvane';

interface ScriptMessageHandler {
	postMessage(text: string): Promise<unknown>;
}

interface NativeHooks {
	deliver(channel: number, index: number, message: unknown): void;
	close(channel: number, count: number): void;
	event(name: string, payload: unknown): void;
	closeRequested(): Promise<boolean>;
}

type Scope = typeof globalThis & {
	webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
	__MORVANE_IPC__?: NativeHooks;
};

const scope = globalThis as Scope;

interface ChannelState {
	handler: (message: unknown) => void;
	next: number;
	early: Map<number, unknown>;
	count: number | null;
}

const channels = new Map<number, ChannelState>();
let lastChannelId = 0;

/** A per-call channel: pass it as the call's `onEvent` argument. */
export class Channel<T = unknown> {
	readonly id: number;

	constructor(handler: (message: T) => void) {
		this.id = ++lastChannelId;
		channels.set(this.id, {
			handler: handler as (message: unknown) => void,
			next: 0,
			early: new Map(),
			count: null
		});
	}

	/** On the wire a channel is its id. */
	toJSON(): number {
		return this.id;
	}
}

function drain(id: number, state: ChannelState): void {
	while (state.early.has(state.next)) {
		const message = state.early.get(state.next);
		state.early.delete(state.next);
		state.next += 1;
		try {
			state.handler(message);
		} catch (error) {
			// A faulty handler must not stall the messages behind it.
			console.error(error);
		}
	}
	if (state.count !== null && state.next >= state.count) channels.delete(id);
}

type EventHandler = (payload: unknown) => void;
const listeners = new Map<string, Set<EventHandler>>();

type CloseHandler = () => void | Promise<void>;
const closeHandlers = new Set<CloseHandler>();
type CloseGuard = () => boolean;
const closeGuards = new Set<CloseGuard>();

const hooks: NativeHooks = {
	deliver(channel, index, message) {
		const state = channels.get(channel);
		if (!state || index < state.next) return;
		state.early.set(index, message);
		drain(channel, state);
	},
	close(channel, count) {
		const state = channels.get(channel);
		if (!state) return;
		state.count = count;
		drain(channel, state);
	},
	event(name, payload) {
		for (const handler of [...(listeners.get(name) ?? [])]) {
			try {
				handler(payload);
			} catch (error) {
				console.error(error);
			}
		}
	},
	async closeRequested() {
		for (const guard of closeGuards) {
			if (guard()) continue;
			void invoke('plugin:window|keep_open').catch(() => {});
			return false;
		}
		// Every handler runs, and the window waits for all of them, whichever fail.
		const results = await Promise.allSettled([...closeHandlers].map(async (handler) => handler()));
		for (const result of results) if (result.status === 'rejected') console.error(result.reason);
		return true;
	}
};
scope.__MORVANE_IPC__ = hooks;

function failureText(reason: unknown): string {
	return reason instanceof Error ? reason.message : String(reason);
}

/**
 * Runs one native command. Resolves with its JSON result; rejects with its error, which is
 * the error text unchanged (or the structured failure object of the few commands that have one).
 */
export async function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
	const handler = scope.webkit?.messageHandlers?.[HANDLER_NAME];
	if (!handler) throw 'The native bridge is not available in this window.';
	let reply: unknown;
	try {
		reply = await handler.postMessage(JSON.stringify({ cmd, args }));
	} catch (reason) {
		throw failureText(reason);
	}
	const answer = await readAnswer(reply);
	if ('err' in answer) throw answer.err;
	return answer.ok as T;
}

type Answer = { ok: unknown } | { err: unknown };

async function readAnswer(reply: unknown): Promise<Answer> {
	try {
		const answer: unknown =
			typeof reply === 'string' ? JSON.parse(reply) : Array.isArray(reply) ? await withParts(reply) : reply;
		if (answer !== null && typeof answer === 'object' && ('ok' in answer || 'err' in answer)) {
			return answer as Answer;
		}
	} catch {
		// Falls through to the unreadable answer below.
	}
	return { err: 'The native side sent an unreadable answer.' };
}

/**
 * A part the native side held: fetched from its path in pieces, each asked for at the offset
 * where the last one ends, while the last is read, so the native side never queues more than two
 * pieces for the page. Each piece is decoded as it comes, in small steps that reuse memory the
 * page has freed, and the text is joined once: a buffer of the whole would be new memory beside
 * the new memory of the text.
 */
async function heldPart(path: unknown): Promise<string> {
	if (typeof path !== 'string' || !/^\/_held\/[0-9a-f]+$/.test(path)) throw new Error('held');
	const ask = (at: number) => fetch(`${path}/${at}`);
	// A leading byte order mark is part of the text, as in every other answer.
	const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
	const pieces: string[] = [];
	let response = await ask(0);
	for (let at = 0; ; ) {
		const rest = Number(response.headers.get('X-Held-Rest') ?? NaN);
		const length = Number(response.headers.get('Content-Length') ?? NaN);
		if (!response.ok || !response.body || ![rest, length].every((n) => Number.isSafeInteger(n) && n >= 0) || (length === 0 && rest > 0))
			throw new Error('held');
		const following = rest > 0 ? ask(at + length) : null;
		following?.catch(() => {});
		const reader = response.body.getReader();
		let read = 0;
		for (;;) {
			const { done, value } = await reader.read();
			if (done) break;
			read += value.byteLength;
			pieces.push(decoder.decode(value, { stream: true }));
		}
		if (read !== length) throw new Error('held');
		if (!following) {
			pieces.push(decoder.decode());
			return pieces.join('');
		}
		at += length;
		response = await following;
	}
}

/** Puts each long string of an answer back where its path says; throws on a malformed one. */
async function withParts([text, ...parts]: unknown[]): Promise<Answer> {
	if (typeof text !== 'string') throw new Error('no answer text');
	const answer = JSON.parse(text) as { ok?: unknown; parts?: unknown; held?: unknown };
	const paths = answer.parts;
	if (!('ok' in answer) || !Array.isArray(paths) || paths.length !== parts.length) throw new Error('parts');
	const held = answer.held ?? [];
	if (!Array.isArray(held)) throw new Error('held');
	delete answer.parts;
	delete answer.held;
	await Promise.all(
		held.map(async (i: unknown) => {
			if (typeof i !== 'number' || !(i in parts)) throw new Error('held');
			parts[i] = await heldPart(parts[i]);
		})
	);
	paths.forEach((path: unknown, i) => {
		const value = parts[i];
		if (typeof value !== 'string' || !Array.isArray(path)) throw new Error('part');
		if (path.length === 0) {
			answer.ok = value;
			return;
		}
		let holder = answer.ok as Record<string | number, unknown>;
		for (const step of path.slice(0, -1)) holder = holder[step] as Record<string | number, unknown>;
		if (holder === null || typeof holder !== 'object') throw new Error('path');
		holder[path[path.length - 1]] = value;
	});
	return answer as Answer;
}

/** Subscribes to an application event; returns the function that ends the subscription. */
export function listen<T = unknown>(name: string, handler: (payload: T) => void): () => void {
	const set = listeners.get(name) ?? new Set<EventHandler>();
	listeners.set(name, set);
	const entry = handler as EventHandler;
	set.add(entry);
	return () => {
		set.delete(entry);
		if (set.size === 0) listeners.delete(name);
	};
}

/**
 * Runs the handler when this window is asked to close; the window closes once the handler's
 * promise has settled. Returns the function that ends the subscription.
 */
export function onCloseRequested(handler: CloseHandler): () => void {
	closeHandlers.add(handler);
	return () => {
		closeHandlers.delete(handler);
	};
}

/**
 * Asks `guard` first whenever this window is asked to close: answering false keeps the window
 * open, and no close handler runs. It answers at once; a question it has for the user comes after.
 */
export function onCloseGuard(guard: CloseGuard): () => void {
	closeGuards.add(guard);
	return () => {
		closeGuards.delete(guard);
	};
}

/** Sends an application event to every window, this one included. */
export function emit(name: string, payload: unknown): Promise<void> {
	return invoke<void>('plugin:event|emit', { event: name, payload });
}

/** How many channels are still open; for tests. */
export function openChannelCount(): number {
	return channels.size;
}
