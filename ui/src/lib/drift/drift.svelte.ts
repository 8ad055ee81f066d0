// The Contract Drift view's rows: open findings of the history database, newest first.
import { dismissAllFindings, dismissFinding, openFindings } from '$lib/history/agent';
import { historyDb } from '$lib/history/db';

export interface DriftRow {
	id: number;
	ts: number;
	provider_id: string;
	provider_name: string;
	method: string;
	path: string;
	status: number;
	kind: string;
	field_path: string | null;
	expected: string | null;
	actual: string | null;
}

export interface DriftPort {
	open(): Promise<DriftRow[]>;
	dismiss(id: number): Promise<void>;
	dismissAll(providerId: string | null): Promise<void>;
}

const KIND_LABELS: Record<string, string> = {
	typeMismatch: 'Type mismatch',
	missingRequired: 'Missing required field',
	undocumentedField: 'Undocumented field',
	undeclaredStatus: 'Undeclared status',
	mediaTypeMismatch: 'Media type mismatch'
};

export const kindLabel = (kind: string): string => KIND_LABELS[kind] ?? kind;

/** One line about a finding: where, and what was expected against what came. */
export function findingDetail(row: DriftRow): string {
	const where = row.field_path ? `${row.field_path}: ` : '';
	if (row.expected !== null && row.actual !== null) return `${where}expected ${row.expected}, got ${row.actual}`;
	if (row.expected !== null) return `${where}expected ${row.expected}`;
	if (row.actual !== null) return `${where}got ${row.actual}`;
	return where.replace(/: $/, '');
}

const errorText = (reason: unknown) => (typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason));

export class DriftFindings {
	rows = $state<DriftRow[]>([]);
	error = $state<string | null>(null);
	loaded = $state(false);
	readonly #port: DriftPort;

	constructor(port: DriftPort) {
		this.#port = port;
	}

	async load(): Promise<void> {
		try {
			this.rows = await this.#port.open();
			this.error = null;
		} catch (reason) {
			this.error = errorText(reason);
		} finally {
			this.loaded = true;
		}
	}

	/** The row leaves the list once the database has it dismissed. */
	async dismiss(id: number): Promise<void> {
		try {
			await this.#port.dismiss(id);
			this.rows = this.rows.filter((r) => r.id !== id);
		} catch (reason) {
			this.error = errorText(reason);
		}
	}

	async dismissAll(providerId: string | null = null): Promise<void> {
		try {
			await this.#port.dismissAll(providerId);
			this.rows = providerId === null ? [] : this.rows.filter((r) => r.provider_id !== providerId);
		} catch (reason) {
			this.error = errorText(reason);
		}
	}
}

export const pageDriftPort: DriftPort = {
	open: async () => (await openFindings(historyDb)) as unknown as DriftRow[],
	dismiss: (id) => dismissFinding(historyDb, id),
	dismissAll: (providerId) => dismissAllFindings(historyDb, providerId)
};
