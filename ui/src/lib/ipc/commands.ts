// Typed wrappers of the native commands; stores and views call these, never `invoke` itself.
import { invoke } from './bridge';

/** Whether the updater may install a new version in place. */
export function updateInstallSupported(): Promise<boolean> {
	return invoke<boolean>('update_install_supported');
}
