// The secret scan that runs when a document is saved, and the findings the user reviews.
import { scanDocument, type Finding } from './scanner';

/** A finding with the key its allowance is stored under. */
export interface ReviewFinding extends Finding {
	allowKey: string;
}

export interface ScanOnSaveDeps {
	enabled(): boolean;
	/** Which of the keys the allowlist holds; none without an open database. */
	allowed(keys: string[]): Promise<Set<string>>;
	allow(finding: ReviewFinding, filePath: string): Promise<void>;
	/** Shows the notice; a later one with the same key takes its place rather than adding another. */
	notify(message: string, review: () => void, key: string): void;
}

async function sha256Hex(text: string): Promise<string> {
	const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
	return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * The finding's fingerprint joined with a hash of its value, so allowing one value does not
 * silence a different secret later placed at the same field. The value itself is never stored.
 */
export async function allowKeyOf(finding: Finding): Promise<string> {
	return `${finding.fingerprint}.${(await sha256Hex(`${finding.fingerprint}::${finding.match}`)).slice(0, 32)}`;
}

export const fileName = (path: string) => path.split(/[/\\]/).at(-1) ?? path;

export const foundMessage = (count: number, filePath: string) =>
	`${count} ${count === 1 ? 'possible secret' : 'possible secrets'} found in ${fileName(filePath)}`;

/** The import's notice: how many of the requests it added hold possible secrets. */
export const importedMessage = (requests: number, filePath: string) =>
	`${requests} imported ${requests === 1 ? 'request holds' : 'requests hold'} possible secrets in ${fileName(filePath)}`;

const REQUEST_INDEX = /^requests\[(\d+)\]/;

/** The distinct requests at or after `from` that the findings lie in. */
export function requestsHolding(findings: Finding[], from: number): number {
	const held = new Set<number>();
	for (const f of findings) {
		const index = REQUEST_INDEX.exec(f.fieldPath);
		if (index && Number(index[1]) >= from) held.add(Number(index[1]));
	}
	return held.size;
}

export class SecretReviewStore {
	open = $state(false);
	findings = $state<ReviewFinding[]>([]);
	filePath = $state('');
	// Per file, the findings its last notice named: a save that finds nothing new stays quiet, so
	// a batch of saves (an import adds its requests one by one) does not repeat the same findings.
	#announced = new Map<string, Set<string>>();

	constructor(private readonly deps: ScanOnSaveDeps) {}

	show(findings: ReviewFinding[], filePath: string): void {
		// What the user has reviewed and left in place is worth naming again at the next save.
		this.#announced.delete(filePath);
		this.findings = findings;
		this.filePath = filePath;
		this.open = true;
	}

	/** Drops the findings under the allowance key; the dialog closes with the last one. */
	remove(allowKey: string): void {
		this.findings = this.findings.filter((f) => f.allowKey !== allowKey);
		if (this.findings.length === 0) this.open = false;
	}

	/** Adds the finding to the allowlist; a failed write keeps it in the dialog. */
	async allowAlways(finding: ReviewFinding): Promise<void> {
		try {
			await this.deps.allow(finding, this.filePath);
		} catch {
			return;
		}
		this.remove(finding.allowKey);
	}

	/**
	 * Scans a document about to be written, as it is at the call. Returns at once; the native
	 * rule's reading, the allowlist lookup and the notification follow without holding up the
	 * save. `importedFrom`, on the save that ends an import, is the index of the first request it
	 * added: the notice then counts those requests.
	 */
	scanOnSave(document: unknown, filePath: string, importedFrom?: number): Promise<void> {
		if (!this.deps.enabled()) return Promise.resolve();
		return scanDocument(document)
			.then((findings) => {
				if (findings.length === 0) return void this.#announced.delete(filePath);
				return this.#warn(findings, filePath, importedFrom);
			})
			.catch(() => {});
	}

	async #warn(findings: Finding[], filePath: string, importedFrom?: number): Promise<void> {
		const keyed = await Promise.all(findings.map(async (f) => ({ ...f, allowKey: await allowKeyOf(f) })));
		const allowed = await this.deps.allowed(keyed.map((f) => f.allowKey));
		const remaining = keyed.filter((f) => !allowed.has(f.allowKey));
		const before = this.#announced.get(filePath);
		if (remaining.length === 0) return void this.#announced.delete(filePath);
		this.#announced.set(filePath, new Set(remaining.map((f) => f.allowKey)));
		const imported = importedFrom === undefined ? 0 : requestsHolding(remaining, importedFrom);
		if (imported > 0) {
			this.deps.notify(importedMessage(imported, filePath), () => this.show(remaining, filePath), `secret-scan:${filePath}`);
			return;
		}
		if (before && remaining.every((f) => before.has(f.allowKey))) return;
		this.deps.notify(foundMessage(remaining.length, filePath), () => this.show(remaining, filePath), `secret-scan:${filePath}`);
	}
}
