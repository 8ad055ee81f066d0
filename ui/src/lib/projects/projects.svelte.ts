// Projects: the list in projects.json, and opening, switching and closing one project per window.
import { pickFile, projectSurvey, storeFiles, type KeyValueFile } from '$lib/ipc';

export interface Project {
	id: string;
	name: string;
	createdAt: number;
	lastOpenedAt: number;
	folder?: string;
}

/** What opening and closing a project does to the rest of the page, in the order called. */
export interface ProjectSteps {
	/** Loads what the other steps need, before the first project opens or is removed. */
	prepare(): Promise<void>;
	/** Asks about the tabs whose edits leaving the project would lose; false keeps the project open. */
	settleTabs(): Promise<boolean>;
	/** Empties the editor tabs, their UI state and the closed-tab stack. */
	clearTabs(): void;
	clearCookies(): Promise<void>;
	/** Stops every running mock before the next project loads. */
	stopMocks(): Promise<void>;
	setHistoryFolder(folder: string | null): void;
	/** Loads every per-project store for the project, each awaited, stopping once `stale` answers true. */
	loadProject(project: Project, stale: () => boolean): Promise<void>;
	openWorkspace(folder: string): Promise<void>;
	clearCollections(): void;
	retentionDays(): number;
	applyRetention(days: number): Promise<void>;
	/** Empties every per-project store and drops the project's custom themes. */
	unloadProject(): Promise<void>;
	reopenLastProject(): boolean;
	pickFolder(): Promise<string | null>;
	/** Whether a folder is there to open as a project; a check that fails answers no. */
	folderExists(folder: string): Promise<boolean>;
	/** Forgets the stored providers, environments and secret names of a removed project. */
	dropProjectData(projectId: string): Promise<void>;
	/** The old single-workspace settings, for the first start after an upgrade. */
	readOldWorkspace(): Promise<{ apiProviders: unknown[]; workspaceDir: string | null }>;
	adoptProviders(projectId: string, providers: unknown[]): Promise<void>;
}

const quiet = async () => {};
export const noSteps: ProjectSteps = {
	prepare: quiet,
	settleTabs: async () => true,
	clearTabs: () => {},
	clearCookies: quiet,
	stopMocks: quiet,
	setHistoryFolder: () => {},
	loadProject: quiet,
	openWorkspace: quiet,
	clearCollections: () => {},
	retentionDays: () => 0,
	applyRetention: quiet,
	unloadProject: quiet,
	reopenLastProject: () => false,
	pickFolder: () => pickFile('workspace'),
	folderExists: async (folder) => (await projectSurvey(folder).catch(() => null))?.exists === true,
	dropProjectData: quiet,
	readOldWorkspace: async () => ({ apiProviders: [], workspaceDir: null }),
	adoptProviders: quiet
};

/** The last path segment after removing trailing slashes; "Project" when empty. */
export function folderBaseName(folder: string): string {
	return folder.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || 'Project';
}

/** One spelling of a folder for telling projects apart: no trailing slashes. */
const folderId = (folder: string) => folder.replace(/(?<=.)[\\/]+$/, '');

/** "just now", "{n}m ago", "{n}h ago" or "{n}d ago", rounded down. */
export function openedAgo(at: number, now = Date.now()): string {
	const seconds = (now - at) / 1000;
	if (seconds < 45) return 'just now';
	if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
	if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
	return `${Math.floor(seconds / 86400)}d ago`;
}

export class ProjectStore {
	projects = $state<Project[]>([]);
	activeId = $state<string | null>(null);
	readonly active = $derived(this.projects.find((p) => p.id === this.activeId) ?? null);
	readonly recent = $derived([...this.projects].sort((a, b) => b.lastOpenedAt - a.lastOpenedAt));
	steps: ProjectSteps;
	#opening = 0;
	// Ids this window removed, so a merge with another window's list does not bring them back.
	#removed = new Set<string>();

	constructor(
		private readonly file: KeyValueFile = storeFiles.projects,
		steps: Partial<ProjectSteps> = {},
		private readonly now: () => number = Date.now
	) {
		this.steps = { ...noSteps, ...steps };
	}

	link(steps: Partial<ProjectSteps>): void {
		this.steps = { ...this.steps, ...steps };
	}

	async init(): Promise<void> {
		try {
			const stored = await this.file.get<Project[]>('projects');
			this.projects = Array.isArray(stored) ? stored : [];
			if (this.projects.length === 0) {
				const old = await this.steps.readOldWorkspace();
				if (old.apiProviders.length > 0 || old.workspaceDir) {
					const id = this.#add('My Project', old.workspaceDir ?? undefined);
					await this.steps.adoptProviders(id, old.apiProviders);
					await this.#open(id);
					return;
				}
			}
			if (!this.steps.reopenLastProject()) return;
			const last = await this.file.get<string | null>('activeProjectId');
			if (last && this.projects.some((p) => p.id === last)) await this.#open(last);
		} catch {
			// Start-up stops quietly with no project open.
		}
	}

	#add(name: string, folder?: string): string {
		const at = this.now();
		const project: Project = { id: crypto.randomUUID(), name: name.trim() || 'Untitled project', createdAt: at, lastOpenedAt: at };
		if (folder) project.folder = folder;
		this.projects.push(project);
		return project.id;
	}

	async create(name: string, folder?: string): Promise<string> {
		const id = this.#add(name, folder);
		await this.persist();
		return id;
	}

	async newProjectFromFolder(): Promise<string | null> {
		const folder = await this.steps.pickFolder();
		if (folder === null) return null;
		return this.openFolder(folder);
	}

	/**
	 * Opens `folder` as a project of its own, named after it, or the project that already has it;
	 * the others stay in the list. Each folder keeps its own environments, secrets, tabs and trust,
	 * so a folder is never given to an open project. Answers the project's id, or null when no
	 * folder is there.
	 */
	async openFolder(folder: string): Promise<string | null> {
		if (!(await this.steps.folderExists(folder))) return null;
		if (!(await this.steps.settleTabs())) return this.activeId;
		const known = this.projects.find((p) => p.folder !== undefined && folderId(p.folder) === folderId(folder));
		const id = known?.id ?? this.#add(folderBaseName(folder), folder);
		await this.#open(id);
		return id;
	}

	/** Opens the project in this window; false when the user kept the open one for its unsaved tabs. */
	async open(id: string): Promise<boolean> {
		if (!this.projects.some((p) => p.id === id)) return false;
		if (!(await this.steps.settleTabs())) return false;
		await this.#open(id);
		return true;
	}

	async #open(id: string): Promise<void> {
		if (!this.projects.some((p) => p.id === id)) return;
		// A later open or close makes this one stale: it stops at its next step, so the last wins.
		const ticket = ++this.#opening;
		const stale = () => ticket !== this.#opening;
		try {
			await this.steps.prepare();
		} catch {
			// Without what the steps need the project stays closed.
			return;
		}
		const project = this.projects.find((p) => p.id === id);
		if (stale() || !project) return;
		project.lastOpenedAt = this.now();
		this.activeId = id;
		const steps = this.steps;
		try {
			steps.clearTabs();
			void steps.clearCookies().catch(() => {});
			await steps.stopMocks().catch(() => {});
			if (stale()) return;
			steps.setHistoryFolder(project.folder ?? null);
			await steps.loadProject($state.snapshot(project) as Project, stale);
			if (stale()) return;
			if (project.folder) await steps.openWorkspace(project.folder);
			else steps.clearCollections();
			if (stale()) return;
			const days = steps.retentionDays();
			if (days > 0) await steps.applyRetention(days).catch(() => {});
		} catch {
			// The project stays open with what was loaded.
			return;
		}
		if (stale()) return;
		await this.persist();
	}

	/** Closes the open project; false when the user kept it for its unsaved tabs. */
	async close(): Promise<boolean> {
		if (!(await this.steps.settleTabs())) return false;
		await this.#close();
		return true;
	}

	async #close(): Promise<void> {
		this.#opening++;
		this.activeId = null;
		const steps = this.steps;
		steps.clearTabs();
		void steps.clearCookies().catch(() => {});
		await steps.stopMocks().catch(() => {});
		await steps.unloadProject().catch(() => {});
		steps.clearCollections();
		steps.setHistoryFolder(null);
		await this.file.set('activeProjectId', null).catch(() => {});
	}

	async rename(id: string, name: string): Promise<void> {
		const project = this.projects.find((p) => p.id === id);
		if (!project) return;
		project.name = name.trim() || project.name;
		await this.persist();
	}

	async setFolder(id: string, folder: string | null): Promise<void> {
		const project = this.projects.find((p) => p.id === id);
		if (!project) return;
		if (folder === null) delete project.folder;
		else project.folder = folder;
		if (id === this.activeId) this.steps.setHistoryFolder(folder);
		await this.persist();
	}

	async remove(id: string): Promise<void> {
		if (this.activeId === id && !(await this.steps.settleTabs())) return;
		await this.steps.prepare().catch(() => {});
		await this.steps.dropProjectData(id).catch(() => {});
		this.projects = this.projects.filter((p) => p.id !== id);
		this.#removed.add(id);
		if (this.activeId === id) await this.#close();
		await this.persist();
	}

	/** Writes both keys, keeping projects another window added since this one read the list. */
	async persist(): Promise<void> {
		try {
			const stored = await this.file.get<Project[]>('projects');
			const mine = new Set(this.projects.map((p) => p.id));
			const others = (Array.isArray(stored) ? stored : []).filter((p) => !mine.has(p.id) && !this.#removed.has(p.id));
			await this.file.set('projects', [...($state.snapshot(this.projects) as Project[]), ...others]);
			await this.file.set('activeProjectId', this.activeId);
		} catch {
			// A failed write is ignored; the list stays as it is in memory.
		}
	}
}

export const projects = new ProjectStore();
