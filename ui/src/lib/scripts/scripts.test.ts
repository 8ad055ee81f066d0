import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { scriptOrigin } from '$lib/send/prepare';
import { onDocumentsChanged } from '$lib/sync/documents';
import { ScriptsStore, failedRun, pastedHook, runScript, runSummary, splitLog, type ScriptFile } from './scripts.svelte';

let native: FakeNative;
let disk: Map<string, string>;
let changed: number;

const listed = (): ScriptFile[] =>
	[...disk.keys()].sort().map((key) => {
		const [dir, name] = key.split('/') as ['lib' | 'functions', string];
		return { dir, name, relPath: `.morvane/${key}`, bytes: disk.get(key)!.length };
	});

beforeEach(() => {
	native = new FakeNative();
	disk = new Map();
	changed = 0;
	native.on('scripts_list', () => listed());
	native.on('script_write', ({ dir, name, content }) => {
		disk.set(`${dir}/${name}`, content as string);
		return `.morvane/${dir}/${name}`;
	});
	native.on('script_read', ({ dir, name }) => {
		const text = disk.get(`${dir}/${name}`);
		if (text === undefined) throw 'cannot read';
		return text;
	});
	native.on('script_delete', ({ dir, name }) => {
		disk.delete(`${dir}/${name}`);
		return null;
	});
});
afterEach(() => native.uninstall());

const store = () => new ScriptsStore(() => (changed += 1));

describe('scripts store', () => {
	it('names new files freshly and reuses a freed name', async () => {
		const s = store();
		await s.loadForProject('/ws');
		expect(await s.create('functions')).toBe('functions/function.js');
		expect(await s.create('functions')).toBe('functions/function-2.js');
		expect(s.selectedKey).toBe('functions/function-2.js');
		await s.remove(s.find('functions/function.js')!);
		expect(s.freshName('functions', 'function')).toBe('function.js');
		expect(s.freshName('lib', 'function')).toBe('function.js');
		expect(changed).toBe(3);
	});

	it('refuses to save without a folder and reads empty text', async () => {
		const s = store();
		await s.loadForProject(null);
		expect(s.hasWorkspace).toBe(false);
		await expect(s.save('lib', 'a.js', '')).rejects.toThrow('This project has no folder, so it has nowhere to save a script.');
		expect(await s.read({ dir: 'lib', name: 'a.js' })).toBe('');
	});

	it('keeps the old list when listing fails and clears the selection of a removed file', async () => {
		const s = store();
		await s.loadForProject('/ws');
		await s.create('lib', 'x');
		expect(s.filesIn('lib').map((f) => f.name)).toEqual(['snippet.js']);
		expect(await s.read(s.find('lib/snippet.js')!)).toBe('x');
		native.on('scripts_list', () => {
			throw 'gone';
		});
		await s.reload();
		expect(s.files).toHaveLength(1);
		native.on('scripts_list', () => listed());
		await s.remove(s.find('lib/snippet.js')!);
		expect(s.selectedKey).toBeNull();
		expect(s.files).toEqual([]);
	});

	it('tells the workspace sync by default when it writes or deletes', async () => {
		let heard = 0;
		const stop = onDocumentsChanged(() => (heard += 1));
		const s = new ScriptsStore();
		await s.loadForProject('/ws');
		await s.create('lib');
		await s.remove(s.find('lib/snippet.js')!);
		stop();
		await s.create('lib');
		expect(heard).toBe(2);
	});
});

describe('pasting a snippet', () => {
	const cases: { why: string; own: { pre?: string } | undefined; inherited: string | undefined; expected: ReturnType<typeof pastedHook> }[] = [
		{ why: 'own hook', own: { pre: 'a()' }, inherited: 'base()', expected: { atCursor: true } },
		{ why: 'emptied inherited hook', own: { pre: '' }, inherited: 'base()', expected: { atCursor: true } },
		{ why: 'inherited hook only', own: undefined, inherited: 'base()', expected: { hook: 'base()\nsnip()' } },
		{ why: 'blank own hook over an inherited one', own: { pre: '  ' }, inherited: 'base()', expected: { atCursor: true } },
		{ why: 'no hook at all', own: {}, inherited: undefined, expected: { hook: 'snip()' } },
		{ why: 'blank inherited hook', own: undefined, inherited: '\n', expected: { hook: 'snip()' } }
	];
	it.each(cases)('$why', ({ own, inherited, expected }) => {
		expect(pastedHook(scriptOrigin('pre', own, inherited === undefined ? undefined : { pre: inherited }), 'snip()')).toEqual(expected);
	});
});

describe('runs', () => {
	it('splits the log suffix off an error', () => {
		expect(splitLog('script failed: pre-request script: Error: boom (log: a | b)')).toEqual({
			error: 'script failed: pre-request script: Error: boom',
			logs: ['a', 'b']
		});
		expect(splitLog('script failed: x\n (log: a |  | b)').logs).toEqual(['a', 'b']);
		expect(splitLog('plain error')).toEqual({ error: 'plain error', logs: [] });
		expect(splitLog('odd (log: )')).toEqual({ error: 'odd (log: )', logs: [] });
	});

	it('summarises a result in words', () => {
		expect(runSummary({ vars: { a: '1' }, logs: ['x'], error: null })).toBe('1 variable, 1 line');
		expect(runSummary({ vars: {}, logs: ['x', 'y'], error: null })).toBe('0 variables, 2 lines');
		expect(runSummary(failedRun('boom'))).toBe('failed');
	});

	it('passes the inputs to script_run and turns a rejection into a result', async () => {
		let seen: Record<string, unknown> = {};
		native.on('script_run', (args) => {
			seen = args;
			return { vars: { k: 'v' }, logs: ['hi'] };
		});
		const ok = await runScript({ phase: 'pre', source: 's', vars: {}, env: { e: '1' }, projectId: null });
		expect(ok).toEqual({ vars: { k: 'v' }, logs: ['hi'], error: null });
		expect(seen).toEqual({ phase: 'pre', source: 's', vars: {}, env: { e: '1' }, projectId: null, context: null, workspaceDir: null });
		native.on('script_run', () => {
			throw 'script failed: boom (log: a)';
		});
		expect(await runScript({ phase: 'pre', source: 's', vars: {}, env: {}, projectId: 'p' })).toEqual({
			error: 'script failed: boom',
			logs: ['a'],
			vars: {}
		});
	});
});

describe('hook context', () => {
	it('builds the request and response views from the last response', async () => {
		const { hookContext } = await import('./scripts.svelte');
		expect(hookContext(null)).toBeNull();
		const context = hookContext({
			status: 201,
			headers: { a: '1' },
			body: 'ok',
			duration_ms: 12,
			sentRequest: { method: 'POST', url: 'http://h/x', query: [['q', '1']], body: { contentType: 'text/plain', content: 'b' } }
		})!;
		expect(context.request).toBe(
			'{"name":"","protocol":"http","method":"POST","url":"http://h/x","query":{"q":"1"},"headers":{},"body":"b","contentType":"text/plain"}'
		);
		expect(context.response).toBe('{"status":201,"headers":{"a":"1"},"body":"ok","durationMs":12}');
	});
});
