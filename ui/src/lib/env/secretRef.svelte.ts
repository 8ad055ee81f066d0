// The state behind a secret reference field: a secret's name, and a write-only value editor.
import { toast, couldNotText, errorText } from '$lib/app/toast';
import { settings } from '$lib/settings/settings.svelte';
import { secretNames, secretSavedText, type SecretNamesStore } from './secretNames.svelte';

/** How the native keychain says that no Secret Service answers on this desktop. */
const KEYCHAIN_MISSING = 'the keychain is not available on this desktop';

export class SecretRefState {
	editing = $state(false);
	value = $state('');
	keychain = $state(true);
	/** The last save found no keychain: the encrypted file is offered instead. */
	keychainMissing = $state(false);

	constructor(
		private readonly name: () => string,
		private readonly names: SecretNamesStore = secretNames,
		/** Told of each name whose value was saved. */
		private readonly saved: (name: string) => void = () => {}
	) {}

	get trimmed(): string {
		return this.name().trim();
	}

	get stored(): boolean {
		return this.names.names.includes(this.trimmed);
	}

	get buttonLabel(): string {
		return this.stored ? 'Replace value' : 'Set value…';
	}

	get statusLine(): string | null {
		const name = this.trimmed;
		if (name === '') return null;
		return this.stored
			? `A value is stored for ${name} in this project's secret store — only the name is written to the file.`
			: `No value stored for ${name} yet in this project. The send will fail naming this reference until you set one.`;
	}

	open(): void {
		this.editing = true;
		this.value = '';
		this.keychain = settings.secretStore === 'keychain';
	}

	cancel(): void {
		this.editing = false;
		this.value = '';
		this.keychainMissing = false;
	}

	async save(): Promise<void> {
		if (this.value === '' || this.trimmed === '') return;
		const name = this.trimmed;
		const keychain = this.keychain;
		try {
			const store = await this.names.set(name, this.value, keychain);
			// With no project open nothing was stored, and nothing is claimed.
			if (store === null) return;
			toast.success(secretSavedText(name, store === 'keychain'));
			this.cancel();
			this.saved(name);
		} catch (error) {
			if (keychain && errorText(error).startsWith(KEYCHAIN_MISSING)) {
				this.keychainMissing = true;
				return;
			}
			toast.error(couldNotText('save secret', error));
		}
	}

	/** Saves the value to the encrypted file after the keychain was found missing. */
	saveToFile(): Promise<void> {
		this.keychain = false;
		this.keychainMissing = false;
		return this.save();
	}
}

/**
 * True for text typed where a secret's name goes that is plainly a value instead: a name holds
 * no dots or spaces and is not longer than 64 characters; a pasted token usually breaks one.
 */
export function plainlyNotAName(text: string): boolean {
	const trimmed = text.trim();
	return trimmed.length > 64 || /[.\s]/.test(trimmed);
}

/**
 * Stores `value` as the project's secret `name` in the chosen store, the encrypted file when the
 * desktop has no keychain; answers the sentence that says where it went.
 */
export async function storeAsSecret(name: string, value: string, names: SecretNamesStore = secretNames): Promise<string> {
	const keychain = settings.secretStore === 'keychain';
	try {
		// Where the native side kept it in the file instead, the store has said why, once.
		const store = await names.set(name, value, keychain);
		return secretSavedText(name.trim(), store === null ? keychain : store === 'keychain');
	} catch (error) {
		if (!keychain || !errorText(error).startsWith(KEYCHAIN_MISSING)) throw error;
		await names.set(name, value, false);
		return `${secretSavedText(name.trim(), false)}: the keychain is not available on this desktop`;
	}
}
