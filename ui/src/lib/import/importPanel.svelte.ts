// The import panel: curl text, HAR and Postman files become saved requests; a Postman import
// whose scripts publish variables also becomes a chain.
import { importCurl, importHar, importPostman } from '$lib/ipc';
import { errorText } from '$lib/app/toast';
import { CHAIN_FORMAT_VERSION, type Chain, type ChainNode, type Extraction } from '$lib/chains/model';
import { storeImportSecrets, unkeptSecretsText, type CurlAnswer } from '$lib/tabs/curl';
import type { Request } from '$lib/tabs/request';

export const NO_FOLDER = 'Open a project folder first — imported requests are saved into it.';

/** What an import kept itself: the names it stored, and where, when the keychain was chosen. */
export interface KeptSecrets {
	keptSecrets?: string[];
	secretStore?: 'keychain' | 'encrypted';
}

export interface PostmanAnswer extends KeptSecrets {
	requests: Request[];
	skipped: string[];
	outputs: { request: string; extractions: Extraction[] }[];
	translated: { scriptedRequests: number; assertions: number; extractions: number; hooks: number };
	secrets?: Record<string, string>;
}

export interface ImportDeps {
	folder(): string | null;
	/** Saves all of them into the open collection or requests.yaml in one write; answers the file. */
	saveRequests(requests: Request[]): Promise<{ collectionPath: string }>;
	pickFile(kind: 'har' | 'postman'): Promise<string | null>;
	chains: { freshName(base: string): string; save(chain: Chain): Promise<void> };
	activeVariables(): Record<string, string>;
	setVariable(name: string, value: string): unknown;
	/** The open project, whose secrets an import's secret names must not replace. */
	projectId(): string | null;
	/** Keeps a credential an import carried as a project secret, in the store the user chose. */
	storeSecret(name: string, value: string): Promise<unknown>;
	/** The store the user chose: the keychain, or the encrypted file. */
	keychain(): boolean;
	/** Told of the secrets an import stored itself, and of where they went when the keychain was chosen. */
	recordKept(names: string[], store: KeptSecrets['secretStore']): void;
}

export interface HarAnswer extends KeptSecrets {
	requests: Request[];
	skipped: string[];
	secrets?: Record<string, string>;
}

const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? '' : 's'}`;

export const importedSentence = (count: number, from: string, into?: string | null) =>
	`Imported ${plural(count, 'request')} from ${from}${into ? ` into ${lastComponent(into, into)}` : ''}.`;

/** The last component of a path, or `fallback` when there is none. */
export function lastComponent(path: string, fallback: string): string {
	const last = path.split(/[\\/]/).filter((p) => p !== '').pop();
	return last ?? fallback;
}

/** The sentence made from the script translation's counters, or nothing. */
export function translationSentence(t: PostmanAnswer['translated']): string | null {
	if (t.scriptedRequests === 0) return null;
	const on = `Scripts on ${plural(t.scriptedRequests, 'request')}`;
	const items = [
		t.assertions > 0 ? plural(t.assertions, 'test') : null,
		t.extractions > 0 ? plural(t.extractions, 'extraction') : null,
		t.hooks > 0 ? `${plural(t.hooks, 'hook')} left to port` : null
	].filter((item) => item !== null);
	return items.length === 0 ? `${on} could not be translated.` : `${on} became ${items.join(', ')}.`;
}

const reference = /\{\{\s*([A-Za-z0-9_.-]+)\s*\}\}/g;

/** The variables a request reads in double braces, each once: its auth's template and fields among them. */
export function variablesRead(request: Request): Set<string> {
	const auth = request.auth;
	const texts = [
		request.url,
		auth?.inject?.template ?? '',
		auth?.inject?.name ?? '',
		auth?.inline?.username ?? '',
		auth?.inline?.name ?? '',
		...Object.values(request.headers ?? {}),
		...Object.values(request.query ?? {}),
		request.body?.content ?? '',
		...(request.body?.parts ?? []).map((p) => p.value ?? ''),
		request.graphql?.query ?? '',
		request.graphql?.variables ?? '',
		typeof request.grpc?.message === 'string' ? request.grpc.message : ''
	];
	const names = new Set<string>();
	for (const text of texts) for (const match of text.matchAll(reference)) names.add(match[1]!);
	return names;
}

/** A node id from a request's name and its place among the imported requests. */
export function nodeId(name: string, position: number): string {
	const stem = name
		.toLowerCase()
		.replace(/[^a-z0-9]+/g, '-')
		.replace(/^-+|-+$/g, '')
		.slice(0, 40);
	return stem === '' ? `step-${position}` : `${stem}-${position}`;
}

export interface Wiring {
	chain: Chain | null;
	wired: string[];
	notes: string[];
}

/**
 * Joins the requests whose scripts publish a variable to the later requests that read it. The
 * chain holds the producers and consumers in request order, each edge to the next node.
 */
export function wireChain(
	answer: PostmanAnswer,
	fileName: string,
	collection: string,
	freshName: (base: string) => string
): Wiring {
	const extractionsOf = new Map(answer.outputs.map((o) => [o.request, o.extractions]));
	const reads = answer.requests.map(variablesRead);
	const published = new Set<string>();
	const wired = new Set<string>();
	const readBefore = new Set<string>();
	const inChain = new Set<number>();
	answer.requests.forEach((request, i) => {
		for (const { var: name } of extractionsOf.get(request.name) ?? []) {
			published.add(name);
			reads.forEach((read, j) => {
				if (j === i || !read.has(name)) return;
				if (j < i) {
					readBefore.add(name);
					return;
				}
				wired.add(name);
				inChain.add(i);
				inChain.add(j);
			});
		}
	});
	const notes = [...published]
		.filter((name) => !wired.has(name))
		.sort()
		.map((name) =>
			readBefore.has(name)
				? `${name}: published by a script, but only requests before it read {{${name}}}, so it was not wired into a chain.`
				: `${name}: published by a script but nothing later reads {{${name}}}, so it was not wired into a chain.`
		);
	if (wired.size === 0) return { chain: null, wired: [], notes };
	const nodes: ChainNode[] = [...inChain]
		.sort((a, b) => a - b)
		.map((i, place) => {
			const request = answer.requests[i]!;
			const node: ChainNode = {
				id: nodeId(request.name, i),
				type: 'request',
				position: { x: 260 * place, y: 0 },
				request: { collection, name: request.name }
			};
			const extract = extractionsOf.get(request.name);
			if (extract && extract.length > 0) node.extract = extract;
			return node;
		});
	const edges = nodes.slice(1).map((node, k) => {
		const source = nodes[k]!.id;
		return { id: `${source}->${node.id}`, source, target: node.id };
	});
	const chain: Chain = {
		formatVersion: CHAIN_FORMAT_VERSION,
		name: freshName(fileName.replace(/\.json$/i, '')),
		nodes,
		edges
	};
	return { chain, wired: [...wired].sort(), notes };
}

const relativeTo = (folder: string, path: string) => {
	const base = folder.replace(/\/+$/, '') + '/';
	return path.startsWith(base) ? path.slice(base.length) : path;
};

export class ImportPanel {
	curlText = $state('');
	busy = $state(false);
	status = $state<string | null>(null);
	error = $state<string | null>(null);
	notes = $state<string[]>([]);
	/** Converted variables the active environment lacks, offered for adding with empty values. */
	missing = $state<string[]>([]);

	constructor(private readonly deps: ImportDeps) {}

	get canImportCurl(): boolean {
		return !this.busy && this.curlText.trim() !== '';
	}

	private begin(): boolean {
		this.error = null;
		this.status = null;
		this.notes = [];
		this.missing = [];
		if (this.deps.folder() === null) {
			this.error = NO_FOLDER;
			return false;
		}
		this.busy = true;
		return true;
	}

	/**
	 * Records the credentials the import stored before they left their requests, then keeps those
	 * it left to the page; what the store refuses becomes a note, and the requests are saved all the same.
	 */
	private async keepSecrets(answer: KeptSecrets & { secrets?: Record<string, string> }): Promise<string[]> {
		if (answer.keptSecrets?.length) this.deps.recordKept(answer.keptSecrets, answer.secretStore);
		const unkept = await storeImportSecrets(answer.secrets, async (name, value) => void (await this.deps.storeSecret(name, value)));
		return unkept ? [unkeptSecretsText(unkept)] : [];
	}

	private async saveAll(requests: Request[]): Promise<string | null> {
		if (requests.length === 0) return null;
		return (await this.deps.saveRequests(requests)).collectionPath;
	}

	async importCurl(): Promise<void> {
		if (!this.canImportCurl || !this.begin()) return;
		try {
			const answer = await importCurl<CurlAnswer & KeptSecrets>(this.curlText, this.deps.folder(), this.deps.projectId(), this.deps.keychain());
			const requests = answer.requests;
			const names = new Set(answer.variables ?? []);
			const unkept = await this.keepSecrets(answer);
			this.status = importedSentence(requests.length, 'curl', await this.saveAll(requests));
			this.notes = [...answer.skipped, ...unkept];
			const present = this.deps.activeVariables();
			this.missing = [...names].filter((name) => !Object.hasOwn(present, name));
		} catch (error) {
			this.error = errorText(error);
		} finally {
			this.busy = false;
		}
	}

	async importHar(): Promise<void> {
		if (!this.begin()) return;
		const path = await this.pick('har');
		if (path === null) return;
		try {
			const answer = await importHar<HarAnswer>(path, this.deps.projectId(), this.deps.keychain());
			const unkept = await this.keepSecrets(answer);
			this.status = importedSentence(answer.requests.length, lastComponent(path, 'HAR'), await this.saveAll(answer.requests));
			this.notes = [...answer.skipped, ...unkept];
		} catch (error) {
			this.error = errorText(error);
		} finally {
			this.busy = false;
		}
	}

	async importPostman(): Promise<void> {
		if (!this.begin()) return;
		const path = await this.pick('postman');
		if (path === null) return;
		try {
			const answer = await importPostman<PostmanAnswer>(path, this.deps.folder(), this.deps.projectId(), this.deps.keychain());
			const unkept = await this.keepSecrets(answer);
			const collectionPath = await this.saveAll(answer.requests);
			const fileName = lastComponent(path, 'Postman');
			let status = importedSentence(answer.requests.length, fileName);
			const notes = [...answer.skipped, ...unkept];
			if (answer.outputs.length > 0 && collectionPath !== null) {
				const wiring = wireChain(answer, fileName, relativeTo(this.deps.folder() ?? '', collectionPath), (base) =>
					this.deps.chains.freshName(base)
				);
				notes.push(...wiring.notes);
				if (wiring.chain) {
					try {
						await this.deps.chains.save(wiring.chain);
						status += ` Wired ${plural(wiring.wired.length, 'variable')} into the chain "${wiring.chain.name}".`;
					} catch (error) {
						notes.push(`Could not save the imported chain: ${errorText(error)}`);
					}
				}
			}
			const translated = translationSentence(answer.translated);
			if (translated) status += ` ${translated}`;
			this.status = status;
			this.notes = notes;
		} catch (error) {
			this.error = errorText(error);
		} finally {
			this.busy = false;
		}
	}

	/** The file dialog, after the folder check; a dismissed dialog ends the import. */
	private async pick(kind: 'har' | 'postman'): Promise<string | null> {
		try {
			const path = await this.deps.pickFile(kind);
			if (path === null) this.busy = false;
			return path;
		} catch (error) {
			this.error = errorText(error);
			this.busy = false;
			return null;
		}
	}

	addMissingVariables(): void {
		for (const name of this.missing) this.deps.setVariable(name, '');
		this.missing = [];
	}
}
