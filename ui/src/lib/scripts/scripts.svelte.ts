// The project's script files (.morvane/lib and .morvane/functions) and the runs of scripts.
import { scriptDelete, scriptRead, scriptRun, scriptsList, scriptWrite, type ScriptRunContext } from '$lib/ipc/commands';
import { errorText } from '$lib/app/toast';
import { documentsChanged as signalDocumentsChanged } from '$lib/sync/documents';
import type { ScriptOrigin } from '$lib/send/prepare';
import './library';

export type ScriptDir = 'lib' | 'functions';

export interface ScriptFile {
	dir: ScriptDir;
	name: string;
	relPath: string;
	bytes: number;
}

export interface RunResult {
	logs: string[];
	vars: Record<string, string>;
	error: string | null;
}

export const scriptKey = (file: Pick<ScriptFile, 'dir' | 'name'>) => `${file.dir}/${file.name}`;

export const NO_FOLDER = 'This project has no folder, so it has nowhere to save a script.';

export const STARTERS: Record<ScriptDir, string> = {
	lib:
		"// A snippet. Insert it into a request's pre/post hook from the Scripts tab —\n" +
		'// it is copied in as text, so the collection stays self-contained.\n' +
		'const body = mrv.request.body;\n' +
		'mrv.setVar("signature", mrv.hmac("sha256", mrv.secret("WEBHOOK_KEY"), body));\n',
	functions:
		'// A function. Run it here for a one-off computation; it sends nothing.\n' +
		'mrv.log("hello from mrv.*");\n' +
		'mrv.setVar("stamp", String(Date.now()));\n'
};

/** Splits a run's error text into the error and the log lines its " (log: …)" suffix carries. */
export function splitLog(text: string): { error: string; logs: string[] } {
	if (text.endsWith(')')) {
		const match = /\s\(log: /.exec(text);
		if (match) {
			const logs = text
				.slice(match.index + match[0].length, -1)
				.split(' | ')
				.filter((l) => l !== '');
			if (logs.length > 0) return { error: text.slice(0, match.index), logs };
		}
	}
	return { error: text, logs: [] };
}

/** A failed run as a result: the split error and its lines, no variables. */
export const failedRun = (error: unknown): RunResult => {
	const { error: text, logs } = splitLog(errorText(error));
	return { error: text, logs, vars: {} };
};

const count = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** The run panel's title line. */
export const runSummary = (result: RunResult) =>
	result.error !== null ? 'failed' : `${count(Object.keys(result.vars).length, 'variable')}, ${count(result.logs.length, 'line')}`;

export interface RunInputs {
	phase: string;
	source: string;
	vars: Record<string, string>;
	env: Record<string, string>;
	projectId: string | null;
	context?: ScriptRunContext | null;
	/** The project folder the script comes from: it runs only once that project is trusted. */
	workspaceDir?: string | null;
}

/** Runs a script in the engine's sandbox; a failure comes back as a result too. */
export async function runScript(inputs: RunInputs): Promise<RunResult> {
	try {
		const answer = await scriptRun<{ vars: Record<string, string>; logs: string[] }>({
			phase: inputs.phase,
			source: inputs.source,
			vars: inputs.vars,
			env: inputs.env,
			projectId: inputs.projectId,
			context: inputs.context ?? null,
			workspaceDir: inputs.workspaceDir ?? null
		});
		return { vars: answer.vars, logs: answer.logs, error: null };
	} catch (error) {
		return failedRun(error);
	}
}

export class ScriptsStore {
	files = $state<ScriptFile[]>([]);
	selectedKey = $state<string | null>(null);
	folder = $state<string | null>(null);
	readonly hasWorkspace = $derived(this.folder !== null);

	/** Told when project documents changed on disk, for the workspace sync. */
	constructor(private readonly documentsChanged: () => void = signalDocumentsChanged) {}

	async loadForProject(folder: string | null): Promise<void> {
		this.files = [];
		this.selectedKey = null;
		this.folder = folder;
		if (folder !== null) await this.reload();
	}

	clear(): void {
		this.files = [];
		this.selectedKey = null;
		this.folder = null;
	}

	async reload(): Promise<void> {
		const folder = this.folder;
		if (folder === null) return;
		try {
			const listed = await scriptsList<ScriptFile[]>(folder);
			if (this.folder === folder) this.files = listed;
		} catch {
			// the old list stays
		}
	}

	select(key: string | null): void {
		this.selectedKey = key;
	}

	find(key: string | null): ScriptFile | undefined {
		return key === null ? undefined : this.files.find((f) => scriptKey(f) === key);
	}

	filesIn(dir: ScriptDir): ScriptFile[] {
		return this.files.filter((f) => f.dir === dir);
	}

	async read(file: Pick<ScriptFile, 'dir' | 'name'>): Promise<string> {
		if (this.folder === null) return '';
		try {
			return await scriptRead(this.folder, file.dir, file.name);
		} catch {
			return '';
		}
	}

	async save(dir: ScriptDir, name: string, content: string): Promise<string> {
		if (this.folder === null) throw new Error(NO_FOLDER);
		const path = await scriptWrite(this.folder, dir, name, content);
		this.documentsChanged();
		await this.reload();
		return path;
	}

	async remove(file: ScriptFile): Promise<void> {
		if (this.folder === null) return;
		await scriptDelete(this.folder, file.dir, file.name);
		if (this.selectedKey === scriptKey(file)) this.selectedKey = null;
		this.documentsChanged();
		await this.reload();
	}

	freshName(dir: ScriptDir, base: string): string {
		const taken = new Set(this.filesIn(dir).map((f) => f.name));
		if (!taken.has(`${base}.js`)) return `${base}.js`;
		for (let n = 2; ; n++) if (!taken.has(`${base}-${n}.js`)) return `${base}-${n}.js`;
	}

	/** Saves a new file named after its folder's base, selects it and answers its key. */
	async create(dir: ScriptDir, content = ''): Promise<string> {
		const name = this.freshName(dir, dir === 'lib' ? 'snippet' : 'function');
		await this.save(dir, name, content);
		const key = scriptKey({ dir, name });
		this.select(key);
		return key;
	}
}

export const scripts = new ScriptsStore();

/**
 * Where a pasted snippet goes: at the cursor when the request has its own hook for the phase (or
 * has emptied the inherited one); otherwise into a new own hook that keeps the inherited code first.
 */
export function pastedHook(origin: ScriptOrigin, snippet: string): { atCursor: true } | { hook: string } {
	if (origin.origin === 'request' || origin.origin === 'overridden') return { atCursor: true };
	return { hook: origin.inherited === null ? snippet : `${origin.inherited}\n${snippet}` };
}

interface SentView {
	method: string;
	url: string;
	query?: Record<string, string> | [string, string][] | null;
	headers?: Record<string, string> | null;
	body?: { contentType?: string | null; content?: string | null } | null;
}

interface ResponseView {
	status: number;
	headers: Record<string, string>;
	body: string;
	duration_ms: number;
	sentRequest?: SentView | null;
}

/** The request and response a hook run looks at, from the tab's last response; none without one. */
export function hookContext(response: ResponseView | null): ScriptRunContext | null {
	if (!response) return null;
	const sent = response.sentRequest;
	const query = Array.isArray(sent?.query) ? Object.fromEntries(sent.query) : (sent?.query ?? {});
	const request = {
		name: '',
		protocol: 'http',
		method: sent?.method ?? '',
		url: sent?.url ?? '',
		query,
		headers: sent?.headers ?? {},
		body: sent?.body?.content ?? '',
		contentType: sent?.body?.contentType ?? ''
	};
	return {
		request: JSON.stringify(request),
		response: JSON.stringify({
			status: response.status,
			headers: response.headers,
			body: response.body,
			durationMs: response.duration_ms
		})
	};
}
