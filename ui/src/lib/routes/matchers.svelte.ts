// The project's gateway route matchers (.morvane/route-matchers), and the one the view edits.
import { routeMatcherDelete, routeMatchersListed, routeMatcherWrite } from '$lib/ipc/commands';
import { documentsChanged as signalDocumentsChanged } from '$lib/sync/documents';
import { writeChecked } from '$lib/sync/stamps';
import { slug } from '$lib/auth/model';

export const MATCHER_KINDS = ['kong', 'nginx', 'envoy'] as const;
export type MatcherKind = (typeof MATCHER_KINDS)[number];

export interface RouteOverride {
	upstream: string;
	from: string;
	to: string;
}

// A type rather than an interface, so that it reads as a plain record where one is taken.
export type RouteMatcher = {
	name: string;
	kind: MatcherKind;
	config: string;
	overrides?: RouteOverride[];
	transcodes?: boolean;
};

export const NO_FOLDER = 'Open a project folder first — route matchers are saved as files in it.';
// The native refusal's own words, so an early refusal reads the same as a late one.
export const NO_NAME = 'a route matcher needs a name before it can be saved';

export const matcherFile = (name: string) => `.morvane/route-matchers/${name}.yaml`;

/** The document as written: a trimmed name, and no empty overrides or unset switch. */
export function plainMatcher(matcher: RouteMatcher): RouteMatcher {
	const plain: RouteMatcher = { name: matcher.name.trim(), kind: matcher.kind, config: matcher.config };
	const overrides = (matcher.overrides ?? [])
		.map((o) => ({ upstream: o.upstream.trim(), from: o.from, to: o.to }))
		.filter((o) => o.upstream !== '' || o.from !== '' || o.to !== '');
	if (overrides.length > 0) plain.overrides = overrides;
	if (matcher.transcodes !== undefined) plain.transcodes = matcher.transcodes;
	return plain;
}

export function sameMatcher(a: RouteMatcher, b: RouteMatcher): boolean {
	return JSON.stringify(plainMatcher(a)) === JSON.stringify(plainMatcher(b));
}

function isMatcher(row: unknown): row is RouteMatcher {
	return typeof row === 'object' && row !== null && typeof (row as RouteMatcher).name === 'string';
}

export class RouteMatchersStore {
	matchers = $state<RouteMatcher[]>([]);
	selectedName = $state<string | null>(null);
	folder = $state<string | null>(null);
	readonly hasWorkspace = $derived(this.folder !== null);
	readonly selected = $derived(this.matchers.find((m) => m.name === this.selectedName) ?? null);
	/** Told after a matcher got a new name (`to`) or was deleted (`to` null), for what names it. */
	onRenamed: (from: string, to: string | null) => void = () => {};
	/** Runs just before a write, with the document and its file; it must not hold up the save. */
	beforeWrite: (matcher: RouteMatcher, file: string) => void = () => {};
	/** Asked before another matcher is chosen; false keeps the one being edited. */
	mayLeave: (next: string | null) => boolean | Promise<boolean> = () => true;
	/** Whether the editor holds changes not saved yet; a reload from disk then waits. */
	unsaved: () => boolean = () => false;
	#generation = 0;
	/** The stamp of each listed matcher's file, by matcher name. */
	#stamps = new Map<string, string>();

	constructor(private readonly documentsChanged: () => void = signalDocumentsChanged) {}

	async loadForProject(folder: string | null): Promise<void> {
		this.clear();
		this.folder = folder;
		if (folder !== null) await this.reload();
	}

	clear(): void {
		this.#generation++;
		this.matchers = [];
		this.selectedName = null;
		this.folder = null;
	}

	async reload(): Promise<void> {
		const folder = this.folder;
		if (folder === null) return;
		const generation = this.#generation;
		try {
			const { records, stamps } = await routeMatchersListed(folder);
			if (generation !== this.#generation) return;
			this.#stamps = stamps;
			this.matchers = records.filter(isMatcher);
		} catch {
			// a listing that fails leaves the list as it was: empty after a project load
		}
	}

	/** The stamp of the matcher's file as listed, for an editor to keep with the copy it takes. */
	stampOf(name: string): string | undefined {
		return this.#stamps.get(name);
	}

	find(name: string | null): RouteMatcher | null {
		return name === null ? null : (this.matchers.find((m) => m.name === name) ?? null);
	}

	select(name: string | null): void {
		this.selectedName = this.find(name) ? name : null;
	}

	/** Chooses a matcher the way the user does: after the editor agrees to leave the current one. */
	async choose(name: string | null): Promise<boolean> {
		if (name !== this.selectedName && !(await this.mayLeave(name))) return false;
		this.select(name);
		return true;
	}

	freshName(base: string): string {
		const taken = new Set(this.matchers.map((m) => slug(m.name)));
		if (!taken.has(slug(base))) return base;
		for (let n = 2; ; n++) if (!taken.has(slug(`${base} ${n}`))) return `${base} ${n}`;
	}

	/** Writes a new, empty matcher and selects it. */
	async create(kind: MatcherKind = 'nginx'): Promise<RouteMatcher> {
		const matcher: RouteMatcher = { name: this.freshName('New matcher'), kind, config: '' };
		await this.save(matcher);
		this.select(matcher.name);
		return matcher;
	}

	/**
	 * Writes the matcher; under a changed name the new file is written before the old one goes,
	 * and the old one is removed only when the two names make different files. The old name goes
	 * with the write, so a file both names share is replaced rather than refused.
	 */
	async save(matcher: RouteMatcher, previousName?: string | null, shown = this.#stamps.get(previousName ?? matcher.name)): Promise<string | null> {
		const folder = this.folder;
		if (folder === null) throw new Error(NO_FOLDER);
		const plain = plainMatcher(matcher);
		if (slug(plain.name) === '') throw new Error(NO_NAME);
		const generation = this.#generation;
		this.beforeWrite(plain, matcherFile(plain.name));
		const sameFile = slug(previousName ?? plain.name) === slug(plain.name);
		const written = await writeChecked(`The route matcher "${plain.name}"`, sameFile ? shown : undefined, (stamp) =>
			routeMatcherWrite(folder, plain, previousName ?? null, stamp)
		);
		const renamed = previousName != null && previousName !== plain.name;
		if (renamed && slug(previousName) !== slug(plain.name)) {
			try {
				await routeMatcherDelete(folder, previousName);
			} catch (error) {
				// Both files are there now; what names the old one still finds it.
				if (generation === this.#generation) {
					this.documentsChanged();
					await this.reload();
				}
				throw error;
			}
		}
		// The project was switched meanwhile: its stores are not this folder's.
		if (generation !== this.#generation) return written;
		this.documentsChanged();
		if (renamed) this.onRenamed(previousName, plain.name);
		await this.reload();
		if (renamed && previousName === this.selectedName) this.selectedName = plain.name;
		return written;
	}

	async remove(name: string): Promise<void> {
		const folder = this.folder;
		if (folder === null) return;
		const generation = this.#generation;
		await routeMatcherDelete(folder, name);
		if (generation !== this.#generation) return;
		this.documentsChanged();
		this.onRenamed(name, null);
		this.matchers = this.matchers.filter((m) => m.name !== name);
		if (this.selectedName === name) this.selectedName = null;
	}
}

export const routeMatchers = new RouteMatchersStore();
