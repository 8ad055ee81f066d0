// The project's auth providers (.morvane/auth), the one shown in the auth view and the add dialog.
import { authDeleteProvider, authListed, authWriteProvider } from '$lib/ipc/commands';
import { documentsChanged as signalDocumentsChanged } from '$lib/sync/documents';
import { writeChecked } from '$lib/sync/stamps';
import { normaliseProvider, slug, type AuthProvider } from './model';
import { listSenders, type DirectoryContext, type FetchedSender } from './directory';
import { withNamedSecrets } from './settings';

export const NO_FOLDER = 'Open a project folder first — auth providers are saved as files in it.';
export const NO_NAME = 'Give the provider a name before saving it.';

export const authProviderFile = (name: string) => `.morvane/auth/${name}.yaml`;

export class AuthProvidersStore {
	providers = $state<AuthProvider[]>([]);
	selectedName = $state<string | null>(null);
	folder = $state<string | null>(null);
	addOpen = $state(false);
	readonly hasWorkspace = $derived(this.folder !== null);
	readonly selected = $derived(this.providers.find((p) => p.name === this.selectedName) ?? null);
	/** Senders fetched from a provider's directory, by provider name; dropped on a project switch. */
	senderDirectory = $state<Record<string, FetchedSender[]>>({});
	/** Told after a provider got a new name (`to`) or was deleted (`to` null), for what names it. */
	onRenamed: (from: string, to: string | null) => void = () => {};
	/** Runs just before a write, with the document and its file; it must not hold up the save. */
	beforeWrite: (provider: AuthProvider, file: string) => void = () => {};
	/** The stamp of each listed provider's file, by provider name. */
	#stamps = new Map<string, string>();

	constructor(private readonly documentsChanged: () => void = signalDocumentsChanged) {}

	async loadForProject(folder: string | null): Promise<void> {
		this.clear();
		this.folder = folder;
		if (folder !== null) await this.reload();
	}

	clear(): void {
		this.providers = [];
		this.selectedName = null;
		this.folder = null;
		this.addOpen = false;
		this.senderDirectory = {};
	}

	async reload(): Promise<void> {
		const folder = this.folder;
		if (folder === null) return;
		try {
			const { records, stamps } = await authListed<AuthProvider>(folder);
			if (this.folder !== folder) return;
			this.#stamps = stamps;
			this.providers = records;
		} catch {
			// the list stays as it was
		}
	}

	/** The stamp of the provider's file as listed, for an editor to keep with the copy it takes. */
	stampOf(name: string): string | undefined {
		return this.#stamps.get(name);
	}

	find(name: string | null): AuthProvider | null {
		return name === null ? null : (this.providers.find((p) => p.name === name) ?? null);
	}

	/** Asked before another provider is chosen; false keeps the one being edited. */
	mayLeave: (next: string | null) => boolean | Promise<boolean> = () => true;
	/** Whether the editor holds changes not saved yet; a reload from disk then waits. */
	unsaved: () => boolean = () => false;

	/** Chooses a provider the way the user does: after the editor agrees to leave the current one. */
	async choose(name: string): Promise<void> {
		if (name !== this.selectedName && !(await this.mayLeave(name))) return;
		this.select(name);
	}

	select(name: string | null): void {
		this.selectedName = this.find(name) ? name : null;
	}

	openAddDialog(): void {
		this.addOpen = true;
	}

	freshName(base: string): string {
		const taken = new Set(this.providers.map((p) => p.name));
		if (!taken.has(base)) return base;
		for (let n = 2; ; n++) if (!taken.has(`${base} ${n}`)) return `${base} ${n}`;
	}

	/**
	 * Writes the provider; under a changed name the new file is written before the old one goes,
	 * and the old one is removed only when the two names make different files. The old name goes
	 * with the write, so a file both names share is replaced rather than refused. `shown` is the
	 * stamp of the file as the copy saved was read; answers the stamp of what was written.
	 */
	async save(provider: AuthProvider, previousName?: string | null, shown = this.#stamps.get(previousName ?? provider.name)): Promise<string | null> {
		const folder = this.folder;
		if (folder === null) throw new Error(NO_FOLDER);
		const plain = normaliseProvider(withNamedSecrets({ ...provider, name: provider.name.trim() }));
		if (plain.name === '') throw new Error(NO_NAME);
		this.beforeWrite(plain, authProviderFile(plain.name));
		const sameFile = slug(previousName ?? plain.name) === slug(plain.name);
		const written = await writeChecked(`The auth provider "${plain.name}"`, sameFile ? shown : undefined, (stamp) =>
			authWriteProvider(folder, plain, previousName ?? null, stamp)
		);
		if (previousName != null && previousName !== plain.name && slug(previousName) !== slug(plain.name)) {
			await authDeleteProvider(folder, previousName);
		}
		this.documentsChanged();
		if (previousName != null && previousName !== plain.name) this.onRenamed(previousName, plain.name);
		await this.reload();
		if (previousName != null && previousName === this.selectedName) this.selectedName = plain.name;
		return written;
	}

	/** The provider's directory, listed once per provider name unless forced. */
	async directory(provider: AuthProvider, ctx: DirectoryContext, force = false): Promise<FetchedSender[]> {
		const kept = this.senderDirectory[provider.name];
		if (kept && !force) return kept;
		const folder = this.folder;
		const listed = await listSenders(provider, ctx);
		if (this.folder === folder) this.senderDirectory[provider.name] = listed;
		return listed;
	}

	async remove(name: string): Promise<void> {
		if (this.folder === null) return;
		await authDeleteProvider(this.folder, name);
		this.documentsChanged();
		this.onRenamed(name, null);
		this.providers = this.providers.filter((p) => p.name !== name);
		delete this.senderDirectory[name];
		if (this.selectedName === name) this.selectedName = null;
	}
}

export const authProviders = new AuthProvidersStore();
