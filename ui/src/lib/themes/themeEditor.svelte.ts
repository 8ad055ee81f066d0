// The working copy of a custom theme in the Themes view: previewed live, written to the
// project's .morvane/themes folder on save.
import { themeDelete, themeWrite } from '$lib/ipc';
import { toast, failedText } from '$lib/app/toast';
import { customEntry, themeSlug, type CustomTheme, type ThemeEntry, type ThemeStore } from './themes.svelte';

export interface EditableToken {
	token: string;
	label: string;
	value: string;
}

export const COLOR_TOKENS: EditableToken[] = [
	{ token: '--background', label: 'Background', value: '#1e1e2e' },
	{ token: '--foreground', label: 'Foreground', value: '#cdd6f4' },
	{ token: '--card', label: 'Card', value: '#181825' },
	{ token: '--primary', label: 'Primary', value: '#cba6f7' },
	{ token: '--primary-foreground', label: 'Primary text', value: '#11111b' },
	{ token: '--secondary', label: 'Secondary', value: '#313244' },
	{ token: '--muted', label: 'Muted', value: '#313244' },
	{ token: '--muted-foreground', label: 'Muted text', value: '#a6adc8' },
	{ token: '--accent', label: 'Accent', value: '#45475a' },
	{ token: '--border', label: 'Border', value: '#313244' },
	{ token: '--destructive', label: 'Destructive', value: '#f38ba8' },
	{ token: '--sidebar', label: 'Sidebar', value: '#181825' }
];

export const SHAPE_TOKENS: (EditableToken & { placeholder: string })[] = [
	{ token: '--radius', label: 'Corner radius', value: '0.5rem', placeholder: 'e.g. 0.5rem' },
	{ token: '--font-sans', label: 'Font family', value: 'Inter Variable, sans-serif', placeholder: 'e.g. Inter Variable, sans-serif' }
];

export const defaultTokens = (): Record<string, string> =>
	Object.fromEntries([...COLOR_TOKENS, ...SHAPE_TOKENS].map((t) => [t.token, t.value]));

export class ThemeEditor {
	draft = $state<CustomTheme | null>(null);
	saving = $state(false);
	#remembered: string | null = null;

	constructor(
		private readonly store: ThemeStore,
		private readonly folder: () => string | null
	) {}

	#start(draft: CustomTheme): void {
		this.#remembered = this.store.current.id;
		this.draft = draft;
		this.preview();
	}

	startNew(): void {
		this.#start({ id: '', label: 'New theme', dark: true, tokens: defaultTokens() });
	}

	edit(theme: ThemeEntry): void {
		this.#start({ id: theme.id, label: theme.label, dark: theme.dark, tokens: { ...theme.tokens } });
	}

	duplicate(theme: ThemeEntry): void {
		this.#start({ id: '', label: `${theme.label} copy`, dark: theme.dark, tokens: defaultTokens() });
	}

	#written(): CustomTheme | null {
		if (!this.draft) return null;
		const draft = $state.snapshot(this.draft) as CustomTheme;
		return { ...draft, id: draft.id || themeSlug(draft.label) };
	}

	/** Applies the working copy; called after every change to it. */
	preview(): void {
		const theme = this.#written();
		if (theme) this.store.set(customEntry(theme));
	}

	cancel(): void {
		this.draft = null;
		if (this.#remembered !== null) this.store.set(this.#remembered);
	}

	async save(): Promise<void> {
		const folder = this.folder();
		const theme = this.#written();
		if (!theme || folder === null) return;
		this.saving = true;
		try {
			await themeWrite(folder, theme);
			await this.store.loadForProject(folder);
			this.store.set(theme.id);
			this.draft = null;
		} catch (error) {
			toast.error(failedText('Saving the theme', error));
		} finally {
			this.saving = false;
		}
	}

	async remove(id: string): Promise<void> {
		const folder = this.folder();
		if (folder === null) return;
		try {
			await themeDelete(folder, id);
		} catch (error) {
			toast.error(failedText('Deleting the theme', error));
			return;
		}
		if (this.draft?.id === id) this.draft = null;
		await this.store.loadForProject(folder);
	}
}
