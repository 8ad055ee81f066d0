import { updateInstallSupported } from '$lib/ipc';

/** Whether this installation can update itself in place, as the native side answers it. */
export class InstallSupportStore {
	supported = $state<boolean | null>(null);
	error = $state<string | null>(null);

	async load(): Promise<void> {
		try {
			this.supported = await updateInstallSupported();
			this.error = null;
		} catch (error) {
			this.error = String(error);
		}
	}
}

export const installSupport = new InstallSupportStore();
