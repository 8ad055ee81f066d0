// Renaming, copying and removing what the folder panel lists, with the open tabs kept in step:
// a tab follows its request to its new index, and a removed request's tab closes.
import { collections } from './collections.svelte';
import { tabId, tabs } from '$lib/tabs/tabs.svelte';
import { toast, errorText } from '$lib/app/toast';
import { ask } from '$lib/app/ask';

/** Every index from 0 to `count` moved by `move`; null where the request is gone. */
function shifted(count: number, move: (index: number) => number | null): Map<number, number | null> {
	const map = new Map<number, number | null>();
	for (let i = 0; i <= count; i++) map.set(i, move(i));
	return map;
}

const requestCount = (path: string) => Math.max(collections.requestsOf(path).length, ...tabIndexes(path));
const tabIndexes = (path: string) =>
	tabs.tabs.flatMap((t) => (t.doc.kind === 'request' && t.doc.source?.collectionPath === path ? [t.doc.source.index] : []));

async function attempt(work: () => Promise<void>): Promise<void> {
	try {
		await work();
	} catch (error) {
		toast.error(errorText(error));
	}
}

export const renameRequest = (path: string, index: number, name: string) =>
	attempt(async () => {
		const trimmed = name.trim();
		if (trimmed === '' || trimmed === collections.requestsOf(path)[index]?.name) return;
		const at = await collections.renameRequest(path, index, trimmed);
		const tab = tabs.tabs.find((t) => t.doc.kind === 'request' && t.doc.source?.collectionPath === path && t.doc.source.index === at);
		if (tab?.doc.kind === 'request') {
			tab.doc.req.name = trimmed;
			tab.title = trimmed;
			// The tab keeps following its request under the name the file has now.
			if (tab.doc.source) tab.doc.source.name = trimmed;
			if (tab.doc.base !== undefined) tab.doc.base = JSON.stringify({ ...JSON.parse(tab.doc.base), name: trimmed });
		}
	});

export const duplicateRequest = (path: string, index: number) =>
	attempt(async () => {
		const count = requestCount(path);
		const copy = await collections.duplicateRequest(path, index);
		tabs.remapCollectionRequest(path, shifted(count, (i) => (i >= copy ? i + 1 : i)));
		const request = collections.requestsOf(path)[copy];
		if (request) tabs.openCollectionRequest(path, copy, structuredClone($state.snapshot(request)));
	});

export const deleteRequest = (path: string, index: number) =>
	attempt(async () => {
		const name = collections.requestsOf(path)[index]?.name || 'this request';
		if (!(await ask.confirm(`Delete "${name}" from ${fileName(path)}? Its open tab closes.`))) return;
		const count = requestCount(path);
		const gone = await collections.deleteRequest(path, index);
		tabs.remapCollectionRequest(path, shifted(count, (i) => (i === gone ? null : i > gone ? i - 1 : i)));
		toast.success(`Deleted "${name}"`);
	});

export const renameCollection = (path: string, name: string) =>
	attempt(async () => {
		const trimmed = name.trim();
		if (trimmed === '' || trimmed === collections.collections.find((c) => c.path === path)?.name) return;
		await collections.renameCollection(path, trimmed);
		tabs.retitle(tabId({ kind: 'folder-settings', collectionPath: path }), `${trimmed} · Settings`);
	});

export const deleteCollection = (path: string) =>
	attempt(async () => {
		const file = fileName(path);
		await collections.loadFolder(path, { open: false });
		const count = collections.requestsOf(path).length;
		if (!(await ask.confirm(`Delete the collection file ${file}${count > 0 ? ` and its ${count} request${count === 1 ? '' : 's'}` : ''}? The file is removed from the project.`))) return;
		await collections.deleteCollection(path);
		tabs.remapCollectionRequest(path, shifted(requestCount(path), () => null));
		tabs.closeFolderSettings(path);
		toast.success(`Deleted ${file}`);
	});

const fileName = (path: string) => path.split('/').pop() ?? path;
