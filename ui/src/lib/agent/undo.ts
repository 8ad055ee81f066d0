// Undo of an agent's change, offered only when exact: the thing is still as the agent left it,
// the earlier version was kept whole, and the file still lies inside the open project folder.
import { stableHash } from './lookups';

export type UndoAction =
	| { kind: 'remove-request'; path: string; index: number }
	| { kind: 'restore-request'; path: string; index: number; value: unknown }
	| { kind: 'delete-chain'; name: string }
	| { kind: 'restore-chain'; name: string; value: unknown }
	| { kind: 'switch-env'; to: string | null; source: string | null }
	| { kind: 'remove-variable'; environment: string; name: string }
	| { kind: 'restore-overlay'; providerId: string; endpointId: string; value: unknown };

export type UndoPlan =
	| { ok: true; button: string; question: string; done: string; action: UndoAction }
	| { ok: false; reason: string };

export interface UndoWorld {
	folder: string | null;
	/** The requests of a collection file (project-relative or absolute), or null when it is gone. */
	requestsIn(path: string): Promise<{ name?: string }[] | null>;
	chain(name: string): Promise<unknown | null>;
	activeEnvironment: string | null;
	environmentExists(name: string, source: string | null): boolean;
	variableExists(environment: string, name: string): boolean;
	overlay(providerId: string, endpointId: string): unknown;
}

const no = (reason: string): UndoPlan => ({ ok: false, reason });
const s = (v: unknown) => (typeof v === 'string' ? v : '');
const omitted = (v: unknown) => v !== null && typeof v === 'object' && (v as { omitted?: unknown }).omitted === true;

/** The project-folder path of a recorded file, or null when it would leave the folder. */
export function insideFolder(folder: string | null, file: string): string | null {
	if (!folder || file === '') return null;
	const root = folder.replace(/\/+$/, '');
	let rest: string;
	if (file.startsWith('/')) {
		if (!file.startsWith(`${root}/`)) return null;
		rest = file.slice(root.length + 1);
	} else rest = file;
	const parts = rest.split('/').filter((p) => p !== '' && p !== '.');
	if (parts.length === 0 || parts.some((p) => p === '..') || /^[A-Za-z]:/.test(rest) || rest.includes('\\')) return null;
	return `${root}/${parts.join('/')}`;
}

export async function undoCheck(tool: string, detail: Record<string, unknown> | null, world: UndoWorld): Promise<UndoPlan> {
	if (!detail) return no('This action was recorded before undo was available.');
	const mode = s(detail.mode);
	const name = s(detail.name);
	switch (tool) {
		case 'save_request': {
			if (mode === 'unchanged') return no('Nothing was written: the request was already saved with this content.');
			if (mode !== 'created' && mode !== 'replaced') return no('This action changes nothing that can be undone.');
			if (typeof detail.afterHash !== 'string') return no('This action was recorded before undo was available.');
			const file = s(detail.file) || s(detail.collectionPath);
			if (mode === 'replaced' && (detail.beforeRestorable !== true || omitted(detail.before)))
				return no('The replaced request held values that were masked in the log, so it can\'t be written back exactly.');
			const path = insideFolder(world.folder, s(detail.collectionPath) || file);
			if (!path) return no(`${file} no longer exists.`);
			const requests = await world.requestsIn(path);
			if (!requests) return no(`${file} no longer exists.`);
			const at = typeof detail.index === 'number' && requests[detail.index]?.name === name ? detail.index : requests.findIndex((r) => r.name === name);
			if (at < 0) return no(`"${name}" is no longer in ${file}.`);
			if (stableHash(requests[at]) !== detail.afterHash) return no(`"${name}" was changed after the agent saved it, so undoing would lose that change.`);
			return mode === 'created'
				? { ok: true, button: 'Remove saved request', question: `Remove "${name}" from ${file}?`, done: `removed request "${name}" from ${file}`, action: { kind: 'remove-request', path, index: at } }
				: { ok: true, button: 'Restore previous version', question: `Put back the previous "${name}" in ${file}?`, done: `restored the previous "${name}" in ${file}`, action: { kind: 'restore-request', path, index: at, value: detail.before } };
		}
		case 'save_chain': {
			if (mode === 'unchanged') return no('This action changes nothing that can be undone.');
			if (typeof detail.afterHash !== 'string') return no('This action was recorded before undo was available.');
			if (mode === 'replaced' && (detail.beforeRestorable !== true || omitted(detail.before)))
				return no('The replaced chain held values that were masked in the log, so it can\'t be written back exactly.');
			const chain = await world.chain(name);
			if (chain === null) return no(`Chain "${name}" no longer exists.`);
			if (stableHash(chain) !== detail.afterHash) return no(`Chain "${name}" was changed after the agent saved it, so undoing would lose that change.`);
			return mode === 'created'
				? { ok: true, button: 'Delete chain', question: `Delete chain "${name}"?`, done: `deleted chain "${name}"`, action: { kind: 'delete-chain', name } }
				: { ok: true, button: 'Restore previous chain', question: `Put back the previous version of chain "${name}"?`, done: `restored the previous chain "${name}"`, action: { kind: 'restore-chain', name, value: detail.before } };
		}
		case 'set_environment': {
			const to = s(detail.to);
			const from = typeof detail.from === 'string' && detail.from !== '' ? detail.from : null;
			if (world.activeEnvironment !== to) return no(`The active environment is no longer "${to}".`);
			const source = typeof detail.fromSource === 'string' ? detail.fromSource : null;
			if (from !== null && !world.environmentExists(from, source)) return no(`Environment "${from}" no longer exists.`);
			return from === null
				? { ok: true, button: 'Switch back to no environment', question: 'Clear the active environment?', done: 'switched the active environment back to none', action: { kind: 'switch-env', to: null, source: null } }
				: { ok: true, button: `Switch back to ${from}`, question: `Switch the active environment back to "${from}"?`, done: `switched the active environment back to ${from}`, action: { kind: 'switch-env', to: from, source } };
		}
		case 'set_variable': {
			const environment = s(detail.environment);
			if (detail.created !== true) return no(`It overwrote an existing value of ${name}, and that value was never stored (it could be a secret), so there is nothing exact to put back.`);
			if (world.activeEnvironment !== environment) return no(`The active environment is no longer "${environment}".`);
			if (!world.variableExists(environment, name)) return no(`${name} is no longer in "${environment}".`);
			return { ok: true, button: `Remove ${name}`, question: `Remove the variable ${name} from "${environment}"?`, done: `removed the variable ${name} from ${environment}`, action: { kind: 'remove-variable', environment, name } };
		}
		case 'edit_endpoint':
		case 'reset_endpoint': {
			const label = s(detail.label);
			if (typeof detail.afterHash !== 'string') return no('This action was recorded before undo was available.');
			if (detail.beforeRestorable !== true || omitted(detail.before))
				return no('The endpoint\'s earlier edits held values that were masked in the log, so they can\'t be written back exactly.');
			if (stableHash(world.overlay(s(detail.providerId), s(detail.endpointId)) ?? null) !== detail.afterHash) return no(`${label} was edited again after this, so undoing would lose that change.`);
			const action: UndoAction = { kind: 'restore-overlay', providerId: s(detail.providerId), endpointId: s(detail.endpointId), value: detail.before };
			return mode === 'reset'
				? { ok: true, button: 'Restore the edits', question: `Put back the edits on ${label} that the agent reset?`, done: `restored the edits on ${label}`, action }
				: { ok: true, button: 'Undo the edit', question: `Put ${label} back the way it was before the agent edited it?`, done: `put ${label} back the way it was`, action };
		}
	}
	return no('This action changes nothing that can be undone.');
}

export const UNDOABLE = new Set(['save_request', 'save_chain', 'set_environment', 'set_variable', 'edit_endpoint', 'reset_endpoint']);
