// The "Set as variable" dialog: a selected value moves into an environment variable or a
// project secret, and a {{name}} reference takes its place in the field.
import { readCredentials } from '$lib/secrets/credentials';
import { guessVariableName, sanitizeIdentifier, secretNameOf } from './fieldText';

export type VariableMode = 'env' | 'secret';

export interface SetVariableSource {
	value: string;
	/** The field's text before the selection. */
	before: string;
	/** The key of the key-value row whose value field holds the selection. */
	rowKey?: string;
}

export interface SetVariableDeps {
	/** The remembered field is still on the page and holds the value at the range. */
	fieldUnchanged(): boolean;
	projectOpen(): boolean;
	/** Answers the store the value went to, when the store says: a keychain that is missing sends it to the encrypted file. */
	storeSecret(name: string, value: string, keychain: boolean): Promise<'keychain' | 'encrypted' | null | void>;
	setVariable(name: string, value: string): { env: string; created: boolean; unsaved: boolean } | null;
	replaceSelection(text: string): void;
	notify(kind: 'success' | 'error', message: string): void;
	saveHint: string;
}

export class SetVariableState {
	open = $state(false);
	name = $state('');
	mode = $state<VariableMode>('env');
	keychain = $state(false);
	/** What the native credential rule found in the value: the kinds of its spans, or that the field's name stands for a credential. */
	kinds = $state<string[]>([]);
	busy = $state(false);
	#value = '';
	#shown = 0;

	readonly trimmed = $derived(this.name.trim());
	readonly valid = $derived(this.trimmed !== '' && this.trimmed === sanitizeIdentifier(this.trimmed));
	/** The hint under a non-blank invalid name, else null. */
	readonly problem = $derived(
		this.trimmed === '' || this.valid ? null : `Use letters, digits and underscores — e.g. ${sanitizeIdentifier(this.trimmed) || 'token'}.`
	);

	/** Opens the dialog once the native credential rule has read the value, proposing a secret for a credential. */
	async show(source: SetVariableSource, keychainDefault: boolean): Promise<void> {
		const shown = ++this.#shown;
		const guess = guessVariableName(source.before) ?? source.rowKey ?? '';
		const reading = await readCredentials([source.value], guess === '' ? [] : [guess]).catch(() => null);
		if (shown !== this.#shown) return;
		this.#value = source.value;
		const kinds = reading?.kinds(source.value) ?? [];
		this.kinds = kinds.length > 0 || !reading?.names.has(guess) || source.value.trim() === '' ? kinds : ['credentialName'];
		// Unread, the value is taken for a secret: the safer of the two stores.
		this.mode = reading === null || this.kinds.length > 0 ? 'secret' : 'env';
		this.name = this.mode === 'secret' ? secretNameOf(guess) : sanitizeIdentifier(guess);
		this.keychain = keychainDefault;
		this.busy = false;
		this.open = true;
	}

	async submit(deps: SetVariableDeps): Promise<void> {
		if (!this.valid || this.busy) return;
		const name = this.trimmed;
		if (!deps.fieldUnchanged()) {
			deps.notify('error', 'The field changed — select the value again.');
			this.open = false;
			return;
		}
		this.busy = true;
		try {
			if (this.mode === 'secret') {
				if (!deps.projectOpen()) return deps.notify('error', 'Open a project before storing a secret.');
				const store = (await deps.storeSecret(name, this.#value, this.keychain)) || (this.keychain ? 'keychain' : 'encrypted');
				deps.notify('success', `“${name}” stored in the ${store === 'keychain' ? 'OS keychain' : 'encrypted store'} — no literal written to disk.`);
			} else {
				const result = deps.setVariable(name, this.#value);
				if (!result) return deps.notify('error', 'No environment to write to — open a project first.');
				const notes = (result.created ? ' (new environment)' : '') + (result.unsaved ? ` — unsaved, press ${deps.saveHint}` : '');
				deps.notify('success', `{{${name}}} set in ${result.env}${notes}`);
			}
			deps.replaceSelection(`{{${name}}}`);
			this.open = false;
		} catch (error) {
			deps.notify('error', `Could not save: ${error instanceof Error ? error.message : String(error)}`);
		} finally {
			this.busy = false;
		}
	}
}
