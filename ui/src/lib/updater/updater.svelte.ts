// The main window's updater: checks the feed through the shell, installs in place where the
// installation allows it, and enforces the minimum version a signed feed names.
import { toaster } from '$lib/app/toaster.svelte';
import { invoke, updateInstallSupported } from '$lib/ipc';
import { toast, errorText } from '$lib/app/toast';
import { notifications } from '$lib/notifications/notifications.svelte';
import { compareVersions } from './version';

export const SITE = 'https://morvane.dev';
export const DOWNLOAD_PAGE = `${SITE}/download`;
export const WHATS_NEW_PAGE = `${SITE}/changelog`;

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'current' | 'error' | 'downloading';

export interface FoundUpdate {
	version: string;
	currentVersion?: string;
	date?: string;
	body?: string;
}

/** What the store needs of the shell; tests pass their own. */
export interface UpdaterShell {
	version(): Promise<string>;
	installSupported(): Promise<boolean>;
	check(): Promise<FoundUpdate | null>;
	downloadAndInstall(): Promise<void>;
	restart(): Promise<void>;
	/** The minimum version of a feed whose signature verified; null when it names none. */
	signedMinVersion(): Promise<string | null>;
	openDownloads(): Promise<void>;
	announce(version: string, selfUpdate: boolean, install: () => void, downloads: () => void): void;
	notifyAvailable(version: string): void;
}

async function openDownloads(): Promise<void> {
	try {
		await invoke<void>('plugin:opener|open_url', { url: DOWNLOAD_PAGE });
	} catch {
		window.open(DOWNLOAD_PAGE, '_blank');
	}
}

export const nativeUpdater: UpdaterShell = {
	version: () => invoke<string>('plugin:app|version'),
	installSupported: () => updateInstallSupported(),
	check: () => invoke<FoundUpdate | null>('plugin:updater|check'),
	downloadAndInstall: () => invoke<void>('plugin:updater|download_and_install'),
	restart: () => invoke<void>('plugin:process|restart'),
	// The shell's check names the minimum only for a feed whose signature verified.
	signedMinVersion: async () => (await invoke<(FoundUpdate & { minVersion?: string }) | null>('plugin:updater|check'))?.minVersion ?? null,
	openDownloads,
	announce(version, selfUpdate, install, downloads) {
		toaster.show((sonner) =>
			sonner(`Morvane ${version} is available`, {
				duration: Number.POSITIVE_INFINITY,
				...(selfUpdate
					? { action: { label: 'Restart & update', onClick: install } }
					: {
							description: 'Update via your package manager (e.g. pacman -Syu / apt).',
							action: { label: 'Downloads', onClick: downloads }
						})
			})
		);
	},
	notifyAvailable(version) {
		void notifications.notify('update', { title: `Morvane ${version} is available`, body: 'Open Morvane to install it.' });
	}
};

export class UpdaterStore {
	currentVersion = $state('');
	status = $state<UpdateStatus>('idle');
	/** Asks about the tabs a restart would lose edits of; false keeps the app running. */
	settle: () => Promise<boolean> = async () => true;
	latestVersion = $state<string | null>(null);
	error = $state<string | null>(null);
	forcedMinVersion = $state<string | null>(null);
	selfUpdateSupported = $state(true);
	#pending: FoundUpdate | null = null;

	constructor(private readonly shell: UpdaterShell = nativeUpdater) {}

	get forced(): boolean {
		return this.forcedMinVersion !== null;
	}
	get upToDate(): boolean {
		return this.status === 'current';
	}
	get available(): boolean {
		return this.status === 'available' && this.latestVersion !== null;
	}

	async init(): Promise<void> {
		try {
			this.currentVersion = await this.shell.version();
		} catch {
			// stays unknown
		}
		try {
			this.selfUpdateSupported = await this.shell.installSupported();
		} catch {
			// stays supported
		}
	}

	async check(silent = false): Promise<void> {
		if (this.status === 'checking' || this.status === 'downloading') return;
		this.status = 'checking';
		this.error = null;
		try {
			const found = await this.shell.check();
			if (found) {
				this.#pending = found;
				this.latestVersion = found.version;
				this.status = 'available';
				this.shell.announce(found.version, this.selfUpdateSupported, () => void this.install(), () => void this.shell.openDownloads());
				this.shell.notifyAvailable(found.version);
			} else {
				this.#pending = null;
				this.latestVersion = this.currentVersion;
				this.status = 'current';
				if (!silent) toast.success(`You're on the latest version (${this.currentVersion})`);
			}
		} catch (error) {
			this.status = 'error';
			this.error = errorText(error);
			if (!silent) toast.error(`Update check failed: ${this.error}`);
		}
	}

	async install(): Promise<void> {
		if (!this.selfUpdateSupported) return this.shell.openDownloads();
		if (!this.#pending) await this.check(true);
		if (!this.#pending) {
			toast.error('No update available to install');
			return;
		}
		this.status = 'downloading';
		this.error = null;
		try {
			await this.shell.downloadAndInstall();
			if (!(await this.settle())) {
				this.status = 'idle';
				toast.info('The update is installed and takes effect the next time Morvane starts');
				return;
			}
			await this.shell.restart();
		} catch (error) {
			this.status = 'error';
			this.error = errorText(error);
			toast.error(`Update failed: ${this.error}`);
		}
	}

	openDownloads(): Promise<void> {
		return this.shell.openDownloads();
	}

	/** Only a minimum read from a feed whose signature verified can lock the window. */
	async enforceMinimum(): Promise<void> {
		if (this.currentVersion === '') return;
		let min: string | null;
		try {
			min = await this.shell.signedMinVersion();
		} catch {
			return;
		}
		if (typeof min !== 'string' || min === '') return;
		if (compareVersions(this.currentVersion, min) >= 0) return;
		this.forcedMinVersion = min;
		if (this.status === 'idle') await this.check(true);
	}
}

export const updater = new UpdaterStore();
