import { describe, expect, it, vi } from 'vitest';
import type { AskMessage } from '$lib/ipc/commands';
import type { ApiProvider } from '$lib/providers/providers.svelte';
import type { Tab, TabDoc } from '$lib/tabs/tabs.svelte';
import type { Request } from '$lib/tabs/request';
import { AiAssistStore, ANSWER_PACE_MS, CONTEXT_LIMIT, HISTORY_LIMIT, buildContext, contextProvider, type AiDeps } from './assist.svelte';
import type { DraftedRequest } from './draft';

const endpoint = (method: string, url: string) => ({ request: { name: url, method, url }, path: url });

function provider(id: string, document: unknown, paths: string[] = ['/users']): ApiProvider {
	return {
		id,
		name: `Provider ${id}`,
		document,
		endpoints: paths.flatMap((p) => [endpoint('GET', `{{baseUrl}}${p}`), endpoint('POST', `{{baseUrl}}${p}`)])
	} as unknown as ApiProvider;
}

const specOf = (...paths: string[]) => ({
	openapi: '3.0.0',
	paths: Object.fromEntries(paths.map((p) => [p, { get: { summary: `get ${p}` }, post: { summary: `post ${p}` } }]))
});

const tab = (doc: TabDoc): Tab => ({ id: 't', doc, title: 't', mode: 'docs' });
const requestTab = tab({ kind: 'request', reqId: 'r', req: { name: 'r', method: 'GET', url: '/' } });

describe('contextProvider', () => {
	const a = provider('a', specOf('/users'));
	const b = provider('b', specOf('/pets'));
	const none = provider('n', null);
	it.each<[string, Tab | null, ApiProvider[], string | null]>([
		['the active provider tab', tab({ kind: 'provider', providerId: 'b' }), [a, b], 'b'],
		['the active endpoint tab', tab({ kind: 'endpoint', providerId: 'a', endpointId: 'x' }), [a, b], 'a'],
		['two with documents and a request tab', requestTab, [a, b], null],
		['the only one with a document', requestTab, [a, none], 'a'],
		['an active provider without a document falls back', tab({ kind: 'provider', providerId: 'n' }), [none, b], 'b'],
		['nothing open', null, [], null]
	])('%s', (_, active, providers, expected) => {
		expect(contextProvider(active, providers)?.id ?? null).toBe(expected);
	});
});

describe('buildContext', () => {
	const p = provider('a', specOf('/users', '/pets'), ['/users', '/pets']);
	it('holds only the endpoint of an endpoint tab', () => {
		const context = buildContext(tab({ kind: 'endpoint', providerId: 'a', endpointId: 'POST {{baseUrl}}/pets' }), [p]);
		expect(context?.providerName).toBe('Provider a');
		expect(JSON.parse(context!.payload)).toEqual({ openapi: '3.0.0', paths: { '/pets': { post: { summary: 'post /pets' } } } });
		expect(context!.payload).toBe(JSON.stringify(JSON.parse(context!.payload), null, 2));
	});
	it('holds every endpoint otherwise', () => {
		const context = buildContext(requestTab, [p]);
		expect(Object.keys(JSON.parse(context!.payload).paths)).toEqual(['/users', '/pets']);
		expect(context!.cut).toBe(false);
	});
	it('cuts a long excerpt and says so', () => {
		const big = specOf('/users');
		(big.paths['/users']!.get as Record<string, unknown>).description = 'x'.repeat(CONTEXT_LIMIT);
		const context = buildContext(requestTab, [provider('a', big)]);
		expect(context!.payload.length).toBe(CONTEXT_LIMIT);
		expect(context!.cut).toBe(true);
	});
});

// A store over fakes; `calls` records what reached the native side.
function storeWith(over: Partial<AiDeps> = {}) {
	const calls: unknown[][] = [];
	const opened: Request[] = [];
	const notes: string[] = [];
	let clock = 0;
	const deps: AiDeps = {
		settings: () => ({ aiEnabled: true, aiModel: 'claude-haiku-4-5' }),
		activeTab: () => null,
		providers: () => [],
		openRequest: (r) => opened.push(r),
		showPanel: () => calls.push(['panel']),
		notify: (m) => notes.push(m),
		now: () => ++clock,
		keyPresent: async () => true,
		keySet: async (v) => void calls.push(['keySet', v]),
		keyDelete: async () => void calls.push(['keyDelete']),
		ask: async (model, question, context, onEvent) => {
			calls.push(['ask', model, question, context]);
			onEvent({ type: 'delta', text: 'Hel' });
			onEvent({ type: 'delta', text: 'lo' });
			onEvent({ type: 'done', output_tokens: 2 });
		},
		cancelAsk: async (id) => {
			calls.push(['cancelAsk', id]);
			return true;
		},
		draft: async (model, instruction, context) => {
			calls.push(['draft', model, instruction, context]);
			return { name: ' ', method: 'post', url: '/u', query: {}, headers: {}, body: null } as DraftedRequest;
		},
		...over
	};
	return { store: new AiAssistStore(deps), calls, opened, notes };
}

describe('AiAssistStore', () => {
	it('shows a long streamed answer a few times a second, and whole once it ends', async () => {
		vi.useFakeTimers();
		try {
			const shown: string[] = [];
			let deliver: (text: string) => void = () => {};
			let end: () => void = () => {};
			const { store } = storeWith({
				ask: (_m, _q, _c, onEvent) =>
					new Promise<void>((done) => {
						deliver = (text) => onEvent({ type: 'delta', text });
						end = done;
					})
			});
			store.question = 'long?';
			const asking = store.ask();
			await vi.advanceTimersByTimeAsync(0);
			const seen = $effect.root(() => {
				$effect(() => void shown.push(store.answer));
			});
			// 2,000 deltas over one second: a delta every half millisecond.
			for (let i = 0; i < 2000; i++) {
				deliver('x');
				if (i % 2 === 1) await vi.advanceTimersByTimeAsync(1);
			}
			await vi.advanceTimersByTimeAsync(0);
			expect(shown.length).toBeLessThanOrEqual(1 + Math.ceil(1000 / ANSWER_PACE_MS) + 1);
			end();
			await asking;
			await vi.advanceTimersByTimeAsync(0);
			expect(store.answer).toBe('x'.repeat(2000));
			expect(store.history[0]!.answer).toBe('x'.repeat(2000));
			seen();
		} finally {
			vi.useRealTimers();
		}
	});

	it('is available only with AI on and a key', async () => {
		const cases: [boolean, boolean, boolean][] = [[true, true, true], [true, false, false], [false, true, false]];
		for (const [enabled, present, available] of cases) {
			const { store } = storeWith({ settings: () => ({ aiEnabled: enabled, aiModel: 'm' }), keyPresent: async () => present });
			await store.init();
			expect(store.available).toBe(available);
		}
		const failing = storeWith({ keyPresent: async () => Promise.reject(new Error('no')) }).store;
		await failing.init();
		expect(failing.keyPresent).toBe(false);
	});

	it('asks with the trimmed question and keeps the streamed answer', async () => {
		const { store, calls } = storeWith();
		store.question = '   ';
		await store.ask();
		expect(calls).toEqual([]);
		store.question = '  What is GET /users?  ';
		await store.ask();
		expect(calls).toEqual([['ask', 'claude-haiku-4-5', 'What is GET /users?', null]]);
		expect(store.answer).toBe('Hello');
		expect(store.asking).toBe(false);
		expect(store.history).toEqual([{ at: 1, mode: 'ask', prompt: 'What is GET /users?', answer: 'Hello' }]);
	});

	it('keeps the text so far and the error of a failed question', async () => {
		const fails = async (_m: string, _q: string, _c: string | null, onEvent: (m: AskMessage) => void) => {
			onEvent({ type: 'delta', text: 'partial' });
			onEvent({ type: 'error', message: 'AI stream error: Overloaded' });
			throw new Error('AI stream error: Overloaded');
		};
		const { store } = storeWith({ ask: fails });
		store.question = 'q';
		await store.ask();
		expect([store.answer, store.askError]).toEqual(['partial', 'AI stream error: Overloaded']);
		expect(store.history[0]).toMatchObject({ answer: 'partial', error: 'AI stream error: Overloaded' });
	});

	it('stops the question in flight by its id and keeps the text so far, without an error', async () => {
		let end: (error: Error) => void = () => {};
		const hanging = (_m: string, _q: string, _c: string | null, onEvent: (m: AskMessage) => void) => {
			onEvent({ type: 'delta', text: 'so far' });
			return new Promise<void>((_, reject) => (end = reject));
		};
		const { store, calls } = storeWith({
			ask: hanging,
			cancelAsk: async (id) => {
				calls.push(['cancelAsk', id]);
				end(new Error('cancelled'));
				return true;
			}
		});
		await store.stop();
		expect(calls).toEqual([]);
		store.question = 'q';
		const asked = store.ask();
		expect(store.asking).toBe(true);
		await store.stop();
		await asked;
		expect(calls).toEqual([['cancelAsk', 'ask-1']]);
		expect([store.answer, store.askError, store.asking]).toEqual(['so far', null, false]);
		expect(store.history[0]).toEqual({ at: 1, mode: 'ask', prompt: 'q', answer: 'so far' });
	});

	it('names what the draft left out in its note', async () => {
		const { store, notes } = storeWith({
			draft: async () =>
				({ name: 'x', method: 'GET', url: '', query: {}, headers: {}, body: null, dropped: ['the method "TRACE" (GET is used)', 'the URL "javascript:x"'] }) as DraftedRequest
		});
		store.instruction = 'x';
		await store.draft();
		expect(notes).toEqual(['Draft opened as a new request tab; left out: the method "TRACE" (GET is used); the URL "javascript:x"']);
	});

	it('opens a draft as an unsaved request and names it in the history', async () => {
		const { store, opened, notes } = storeWith();
		store.instruction = ' create a user named Ada ';
		await store.draft();
		expect(opened).toEqual([{ name: 'Drafted request', protocol: 'http', method: 'POST', url: '/u' }]);
		expect(notes).toEqual(['Draft opened as a new request tab']);
		expect(store.history[0]).toMatchObject({ mode: 'draft', prompt: 'create a user named Ada', draftName: 'Drafted request' });

		const failed = storeWith({ draft: () => Promise.reject(new Error('The AI declined this request')) });
		failed.store.instruction = 'x';
		await failed.store.draft();
		expect(failed.store.draftError).toBe('The AI declined this request');
		expect(failed.opened).toEqual([]);
		expect(failed.store.drafting).toBe(false);
	});

	it('keeps twenty entries, newest first, and restores one', async () => {
		const { store } = storeWith();
		for (let i = 1; i <= HISTORY_LIMIT + 1; i++) {
			store.question = `q${i}`;
			await store.ask();
		}
		expect(store.history.length).toBe(HISTORY_LIMIT);
		expect(store.history[0]!.prompt).toBe('q21');
		expect(store.history.at(-1)!.prompt).toBe('q2');
		store.mode = 'draft';
		store.restore({ at: 0, mode: 'ask', prompt: 'old', error: 'bad' });
		expect([store.mode, store.question, store.answer, store.askError]).toEqual(['ask', 'old', '', 'bad']);
	});

	it('sets and removes the key, a failure reaching the caller', async () => {
		const { store, calls } = storeWith();
		await store.setKey(' sk ');
		expect(store.keyPresent).toBe(true);
		await store.deleteKey();
		expect(store.keyPresent).toBe(false);
		expect(calls).toEqual([['keySet', ' sk '], ['keyDelete']]);
		const refusing = storeWith({ keySet: () => Promise.reject(new Error('API key is empty')) }).store;
		await expect(refusing.setKey(' ')).rejects.toThrow('API key is empty');
		expect(refusing.keyPresent).toBe(false);
	});
});
