// Saved requests: listing and reading them masked, importing curl lines, and saving an agent's
// request where a name is its identity within a file.
import { importCurl, readCollection } from '$lib/ipc/commands';
import type { Request } from '$lib/tabs/request';
import { requireApproval } from './approvals.svelte';
import { displayFields } from './policy';
import { ToolError, argsOf, errorMessage, isObject, str } from './errors';
import {
	bodyFiles,
	bodyFilesField,
	canonicalJson,
	insideFolder,
	maskedSnapshot,
	normalizeInlineRequest,
	relativeToFolder,
	requireProject,
	stableHash,
	type Credentials
} from './common';
import { maskHeaders } from './shaping';
import { credentialHostRefusal, hostOf, knownHosts, noteAgentSave } from './lookups';
import { resolveAuthRef } from '$lib/send/prepare';
import { savedRequests, snapshotCredentials, toolStores } from './stores';
import type { AgentCall, CallContext } from './types';

export type SaveDecision =
	| { kind: 'unchanged'; index: number }
	| { kind: 'create' }
	| { kind: 'replace'; index: number }
	| { kind: 'refuse'; message: string };

/** What saving `request` into a file holding `existing` does. */
export function saveDecision(existing: readonly Record<string, unknown>[], given: Record<string, unknown>, overwrite: unknown): SaveDecision {
	// A request without a protocol is an HTTP one, whether the copy read back spells the default out or not.
	const withDefaults = (r: Record<string, unknown>) => (r.protocol === undefined ? { ...r, protocol: 'http' } : r);
	const request = withDefaults(given);
	const name = request.name;
	const same = existing.map((r, index) => ({ r: withDefaults(r), index })).filter(({ r }) => r.name === name);
	const hash = stableHash(request);
	const identical = same.find(({ r }) => stableHash(r) === hash);
	if (identical) return { kind: 'unchanged', index: identical.index };
	if (same.length === 0) return { kind: 'create' };
	if (same.length > 1) {
		return { kind: 'refuse', message: `refused: the file already holds ${same.length} requests named "${String(name)}" — ask the user which to keep before saving another` };
	}
	if (overwrite === true) return { kind: 'replace', index: same[0]!.index };
	const stored = same[0]!.r;
	const fields = [...new Set([...Object.keys(stored), ...Object.keys(request)])]
		.filter((k) => canonicalJson(stored[k]) !== canonicalJson(request[k]))
		.sort();
	return {
		kind: 'refuse',
		message: `refused: a request named "${String(name)}" already exists with different ${fields.join(', ')}. Pass overwrite: true to replace it, or choose a different name only if this is a genuinely different request`
	};
}

/** A saved request as an agent may read it; `credentials` are the names of its credential members. */
export function maskedRequest(req: unknown, credentials: Credentials): Record<string, unknown> {
	const masked = maskedSnapshot(req, credentials) as Record<string, unknown>;
	for (const key of ['headers', 'query']) if (isObject(masked[key])) masked[key] = maskHeaders(masked[key] as Record<string, string>, credentials);
	return masked;
}

/** The names of the credential members of some saved requests, in one call of the native rule. */
export const requestCredentials = (...reqs: unknown[]) => snapshotCredentials(...reqs);

export const FOLDER_REFUSAL =
	'refused: folder must name a collection file at the top of the project folder (no absolute path, no "..", no subfolder, no name that starts with ".")';

const stripYaml = (folder: string) => folder.replace(/\.ya?ml$/i, '');

interface Target {
	path: string;
	file: string;
	known: boolean;
}

function targetFile(folderArg: string | undefined, projectFolder: string): Target {
	const store = toolStores.collections;
	const rel = (path: string) => relativeToFolder(path, projectFolder);
	if (folderArg !== undefined) {
		const stripped = stripYaml(folderArg);
		const found = store.collections.find((c) => c.name === folderArg || rel(c.path) === folderArg || stripYaml(rel(c.path)) === stripped);
		if (found) return { path: found.path, file: rel(found.path), known: true };
		// Collections are the files at the top of the project folder: a deeper file would never be listed.
		// A name that gives a dot-file ("." makes "..yaml") hides the collection from every listing.
		if (stripped.includes('/') || stripped === '' || stripped.startsWith('.')) throw new ToolError(FOLDER_REFUSAL);
		const path = insideFolder(projectFolder, `${stripped}.yaml`, 'folder');
		return { path, file: rel(path), known: false };
	}
	const open = store.openPath;
	if (open) return { path: open, file: rel(open), known: store.collections.some((c) => c.path === open) };
	const path = `${projectFolder.replace(/\/+$/, '')}/requests.yaml`;
	const known = store.collections.some((c) => c.path === path);
	return { path, file: rel(path), known };
}

/** Refuses a new file whose place leads out of the project (a link), before anyone is asked. */
async function checkNewFile(path: string): Promise<void> {
	try {
		await readCollection(path);
	} catch (error) {
		const text = errorMessage(error);
		if (text.includes('leads outside')) throw new ToolError(`refused: ${text}`);
	}
}

export function requestTools() {
	return {
		list_requests: async (call: AgentCall) => {
			requireProject(toolStores.project());
			const query = (str(argsOf(call.args), 'query') ?? '').trim().toLowerCase();
			const terms = query === '' ? [] : query.split(/\s+/);
			const all = await savedRequests();
			return {
				requests: all
					.filter((s) => {
						const text = [s.req.method, s.req.url, s.req.name, s.file].join(' ').toLowerCase();
						return terms.every((t) => text.includes(t));
					})
					.map((s) => ({ name: s.req.name, file: s.file, method: s.req.method, url: s.req.url, protocol: s.req.protocol ?? 'http' }))
			};
		},

		get_request: async (call: AgentCall) => {
			requireProject(toolStores.project());
			const name = str(argsOf(call.args), 'name');
			if (name === undefined) throw new ToolError('missing required argument: name');
			const found = (await savedRequests()).find((s) => s.req.name === name);
			if (!found) throw new ToolError(`unknown request: ${name}`);
			return maskedRequest(found.req, await requestCredentials(found.req));
		},

		import_curl: async (call: AgentCall) => {
			const input = str(argsOf(call.args), 'text');
			if (input === undefined) throw new ToolError('missing required argument: text');
			const answer = await importCurl<{ requests?: unknown[]; skipped?: string[] }>(input, toolStores.project()?.folder);
			return { requests: Array.isArray(answer.requests) ? answer.requests : [], notes: answer.skipped ?? [] };
		},

		save_request: async (call: AgentCall, context: CallContext) => {
			const project = requireProject(toolStores.project());
			if (project.folder === null) throw new ToolError('the project has no folder — nowhere to save');
			const args = argsOf(call.args);
			if (!isObject(args.request)) throw new ToolError('missing required argument: request');
			const request = normalizeInlineRequest(args.request);
			const files = bodyFiles(request.body, project.folder, 'request.body');
			const target = targetFile(str(args, 'folder'), project.folder);
			const store = toolStores.collections;
			let existing: Record<string, unknown>[] = [];
			if (target.known) {
				await store.loadFolder(target.path, { open: false });
				const error = store.loadErrors[target.path];
				if (error) throw new ToolError(error);
				existing = JSON.parse(JSON.stringify(store.requestsOf(target.path)));
			} else await checkNewFile(target.path);
			// A credential saved with the request would go wherever the agent pointed it, on every later send.
			const vars = toolStores.environments.activeVariables;
			const folderAuth = (store.loaded[target.path]?.defaults as { auth?: Request['auth'] } | undefined)?.auth;
			const [host, known] = await Promise.all([hostOf(request.url, vars), knownHosts(vars)]);
			const refusal = credentialHostRefusal(resolveAuthRef(request as unknown as Request, null, folderAuth), host, known);
			if (refusal) throw new ToolError(refusal);
			const decision = saveDecision(existing, request, args.overwrite);
			if (decision.kind === 'refuse') throw new ToolError(`${decision.message} (in ${target.file})`);
			const before = decision.kind === 'create' ? null : existing[decision.index]!;
			const summary = `"${request.name}" → ${target.file}`;
			const credentials = await snapshotCredentials(before, request);
			const detail = (mode: string, index: number, written: unknown = request) => ({
				kind: 'save_request',
				file: target.file,
				name: request.name,
				before: before === null ? null : maskedSnapshot(before, credentials),
				after: maskedSnapshot(request, credentials),
				duplicateName: false,
				collectionPath: target.path,
				index,
				mode,
				afterHash: stableHash(written),
				beforeRestorable: before !== null && stableHash(maskedSnapshot(before, credentials)) === stableHash(before)
			});
			if (decision.kind === 'unchanged') {
				context.summary = `${summary} (unchanged)`;
				context.detail = detail('unchanged', decision.index);
				return { file: target.file, index: decision.index, mode: 'unchanged', unchanged: true };
			}
			context.summary = summary;
			const replacing = decision.kind === 'replace';
			const label = replacing ? `replace "${request.name}" in ${target.file}` : `save "${request.name}" to ${target.file}`;
			return requireApproval(
				call,
				label,
				replacing,
				async () => {
					const source = replacing ? { collectionPath: target.path, index: decision.index } : undefined;
					// Noted before the store holds it: a send meanwhile must not take its host as the user's.
					noteAgentSave(request);
					const saved = await store.saveRequest(request as unknown as Request, source, target.path);
					const mode = replacing ? 'replaced' : 'created';
					// The file's typed form fills defaults the agent left out: undo compares against what the file holds.
					const written = await readCollection<{ requests?: unknown[] }>(saved.collectionPath)
						.then((c) => c.requests?.[saved.index])
						.catch(() => undefined);
					noteAgentSave(written);
					context.detail = detail(mode, saved.index, written ?? request);
					return { file: relativeToFolder(saved.collectionPath, project.folder), index: saved.index, mode };
				},
				{
					display: {
						action: replacing ? 'replace a saved request' : 'save a request',
						target: request.name,
						fields: displayFields([['Host', host, true], ['File', target.file, true], bodyFilesField(files)])
					}
				}
			);
		}
	};
}
