// Clients of the shell's own plugins that the page's stores use: key-value store files and SQL.
import { invoke } from './bridge';

// ---------------------------------------------------------------- key-value store files

export interface StoreOptions {
	/** Write the file after every change; otherwise only `save` writes it. */
	autoSave: boolean;
}

/** One store file of the application data folder, opened on first use and kept open. */
export class KeyValueFile {
	private rid: Promise<number> | null = null;

	constructor(
		readonly path: string,
		readonly options: StoreOptions
	) {}

	private handle(): Promise<number> {
		// A failed open is retried on the next use rather than remembered.
		this.rid ??= invoke<number>('plugin:store|load', { path: this.path }).catch((error: unknown) => {
			this.rid = null;
			throw error;
		});
		return this.rid;
	}

	/** The value under the key, or undefined when it is absent. */
	async get<T>(key: string): Promise<T | undefined> {
		const rid = await this.handle();
		const [value, present] = await invoke<[T, boolean]>('plugin:store|get', { rid, key });
		return present ? value : undefined;
	}

	async set(key: string, value: unknown): Promise<void> {
		const rid = await this.handle();
		await invoke<void>('plugin:store|set', { rid, key, value });
		if (this.options.autoSave) await invoke<void>('plugin:store|save', { rid });
	}

	async delete(key: string): Promise<void> {
		const rid = await this.handle();
		await invoke<boolean>('plugin:store|delete', { rid, key });
		if (this.options.autoSave) await invoke<void>('plugin:store|save', { rid });
	}

	async save(): Promise<void> {
		const rid = await this.handle();
		await invoke<void>('plugin:store|save', { rid });
	}
}

/** The page's four store files, one handle each for the page's life. */
export const storeFiles = {
	settings: new KeyValueFile('settings.json', { autoSave: true }),
	projects: new KeyValueFile('projects.json', { autoSave: true }),
	panels: new KeyValueFile('panels.json', { autoSave: false }),
	keybindings: new KeyValueFile('keybindings.json', { autoSave: true })
};

// ---------------------------------------------------------------- SQL

export type SqlValue = null | boolean | number | string;
export type SqlRow = Record<string, unknown>;

/** A database connection of the SQL plugin; values go in as numbered parameters only. */
export class SqlConnection {
	private constructor(readonly db: string) {}

	/** Opens (or creates) the SQLite file at the path. */
	static async load(path: string): Promise<SqlConnection> {
		const db = await invoke<string>('plugin:sql|load', { db: `sqlite:${path}` });
		return new SqlConnection(db);
	}

	async execute(query: string, values: SqlValue[] = []): Promise<{ rowsAffected: number; lastInsertId: number }> {
		const [rowsAffected, lastInsertId] = await invoke<[number, number]>('plugin:sql|execute', {
			db: this.db,
			query,
			values
		});
		return { rowsAffected, lastInsertId };
	}

	select<T extends object = SqlRow>(query: string, values: SqlValue[] = []): Promise<T[]> {
		return invoke<T[]>('plugin:sql|select', { db: this.db, query, values });
	}

	/** Runs the statements in one transaction, all or none. */
	async batch(statements: { query: string; values: SqlValue[] }[]): Promise<{ rowsAffected: number; lastInsertId: number }[]> {
		const done = await invoke<[number, number][]>('plugin:sql|batch', { db: this.db, statements });
		return done.map(([rowsAffected, lastInsertId]) => ({ rowsAffected, lastInsertId }));
	}

	close(): Promise<boolean> {
		return invoke<boolean>('plugin:sql|close', { db: this.db });
	}
}
