// The running mocks of the open project's API providers: start, restart on new options,
// republish after each refresh, seed learned bodies from history, poll the status, stop.
import { readCredentials } from '$lib/secrets/credentials';
import { bestSeed, endpointBases, seedQuestions, type SeedEndpoint, type SeedRun } from './seed';

export interface MockOptions {
	port: number;
	validateRequests: boolean;
	validationStatus: number;
	faultRate: number;
	faultStatuses: number[];
	faultSeed: number | null;
	exposeOnLan: boolean;
}

export const DEFAULT_MOCK_OPTIONS: MockOptions = {
	port: 0,
	validateRequests: true,
	validationStatus: 400,
	faultRate: 0,
	faultStatuses: [],
	faultSeed: null,
	exposeOnLan: false
};

export interface MockViolation {
	method: string;
	path: string;
	operation: string;
	problems: string[];
}

export interface MockStatus {
	providerId: string;
	providerName: string;
	baseUrl: string;
	port: number;
	startedAt: number;
	endpoints: number;
	options: MockOptions;
	stats: { served: number; notFound: number; rejected: number; faulted: number; specErrors: number; violations: MockViolation[] };
}

/** What the store needs of a provider. */
export interface MockProvider {
	id: string;
	name: string;
	document: unknown;
	mock?: Record<string, unknown>;
	endpoints: SeedEndpoint[];
	/** The resolved spec's servers: a run seeds only when it went to one of them. */
	servers?: unknown[];
}

export interface MockStoreDeps {
	start(providerId: string, providerName: string, document: unknown, options: MockOptions): Promise<MockStatus>;
	publish(providerId: string, document: unknown): Promise<unknown>;
	setBodies(providerId: string, bodies: Record<string, string>): Promise<unknown>;
	status(): Promise<MockStatus[]>;
	stop(providerId: string): Promise<unknown>;
	/** Saves a provider's mock options with the provider. */
	saveOptions(providerId: string, options: MockOptions): Promise<void>;
	/** The candidate runs of one endpoint (method upper case, its request URL, its path template, the URL prefixes of the provider). */
	runs(method: string, url: string, template: string, bases: string[]): Promise<SeedRun[]>;
	/** Method and path template ("GET /pets/{id}") of endpoints with open drift findings. */
	drifting(providerId: string): Promise<Set<string>>;
	now(): number;
	setInterval(fn: () => void, ms: number): unknown;
	clearInterval(handle: unknown): void;
}

export const POLL_MS = 3000;
export const NO_DOCUMENT = 'This provider has no resolved OpenAPI document yet \u2014 refresh it first.';
export const NO_SENDS = 'No successful sends in history yet \u2014 the mock serves the spec\u2019s examples';

export const seededReport = (count: number) =>
	count === 0 ? NO_SENDS : `Seeded ${count} response${count === 1 ? '' : 's'} from real sends`;

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));
const byName = (a: MockStatus, b: MockStatus) => a.providerName.localeCompare(b.providerName);

/** The saved options over the defaults, keeping only known keys. */
export function optionsOf(saved: Record<string, unknown> | undefined): MockOptions {
	const options = { ...DEFAULT_MOCK_OPTIONS };
	if (!saved) return options;
	for (const key of Object.keys(DEFAULT_MOCK_OPTIONS) as (keyof MockOptions)[]) {
		if (saved[key] !== undefined) (options as Record<string, unknown>)[key] = saved[key];
	}
	return options;
}

export class MockStore {
	list = $state<MockStatus[]>([]);
	busy = $state<Record<string, boolean>>({});
	errors = $state<Record<string, string>>({});
	#poll: unknown = null;
	readonly deps: MockStoreDeps;

	constructor(deps: MockStoreDeps) {
		this.deps = deps;
	}

	find(providerId: string): MockStatus | undefined {
		return this.list.find((m) => m.providerId === providerId);
	}
	isRunning(providerId: string): boolean {
		return this.find(providerId) !== undefined;
	}
	endpointsFor(providerId: string): number {
		return this.find(providerId)?.endpoints ?? 0;
	}
	get polling(): boolean {
		return this.#poll !== null;
	}

	async start(provider: MockProvider, options?: MockOptions): Promise<boolean> {
		if (provider.document === null || provider.document === undefined) {
			this.errors[provider.id] = NO_DOCUMENT;
			return false;
		}
		this.busy[provider.id] = true;
		try {
			const status = await this.deps.start(provider.id, provider.name, provider.document, options ?? optionsOf(provider.mock));
			delete this.errors[provider.id];
			this.list = [...this.list.filter((m) => m.providerId !== provider.id), status].sort(byName);
			this.#startPoll();
			await this.seedBodies(provider.id, provider.endpoints, provider.servers ?? []).catch(() => 0);
			return true;
		} catch (error) {
			this.errors[provider.id] = message(error);
			return false;
		} finally {
			delete this.busy[provider.id];
		}
	}

	/** Saves new options and restarts the provider's mock with them when it runs. */
	async setOptions(provider: MockProvider, options: MockOptions): Promise<void> {
		await this.deps.saveOptions(provider.id, options);
		if (this.isRunning(provider.id)) await this.start({ ...provider, mock: { ...options } }, options);
	}

	async stop(providerId: string): Promise<void> {
		this.busy[providerId] = true;
		try {
			await this.deps.stop(providerId);
			this.list = this.list.filter((m) => m.providerId !== providerId);
			if (this.list.length === 0) this.#stopPoll();
		} catch (error) {
			this.errors[providerId] = message(error);
		} finally {
			delete this.busy[providerId];
		}
	}

	/** After a successful refresh of a provider whose mock runs; answers and errors are ignored. */
	async republish(providerId: string, document: unknown): Promise<void> {
		if (!this.isRunning(providerId)) return;
		await this.deps.publish(providerId, document).catch(() => {});
	}

	/** Sends the best recorded response of each endpoint; answers how many were sent. */
	async seedBodies(providerId: string, endpoints: MockProvider['endpoints'], servers: unknown[] = []): Promise<number> {
		const bodies: Record<string, string> = {};
		const drifting = await this.deps.drifting(providerId).catch(() => new Set<string>());
		const now = this.deps.now();
		const candidates: { endpoint: SeedEndpoint; method: string; runs: SeedRun[] }[] = [];
		for (const endpoint of endpoints) {
			const protocol = endpoint.request.protocol ?? 'http';
			if (!endpoint.path || protocol === 'grpc' || protocol === 'graphql' || (endpoint.responses ?? []).length === 0) continue;
			const method = endpoint.request.method.toUpperCase();
			const bases = endpointBases(endpoint, servers);
			const runs = await this.deps.runs(method, endpoint.request.url, endpoint.path, bases).catch(() => [] as SeedRun[]);
			candidates.push({ endpoint, method, runs });
		}
		// One question to the native credential rule for every body that could seed a mock.
		const { texts, names } = seedQuestions(candidates.flatMap((c) => c.runs));
		const reading = await readCredentials(texts, names);
		for (const { endpoint, method, runs } of candidates) {
			const seed = bestSeed(endpoint, runs, now, drifting.has(`${method} ${endpoint.path}`), reading);
			if (seed && !(seed.key in bodies)) bodies[seed.key] = seed.body;
		}
		await this.deps.setBodies(providerId, bodies);
		return Object.keys(bodies).length;
	}

	async refresh(): Promise<void> {
		try {
			const list = await this.deps.status();
			this.list = [...list].sort(byName);
			if (this.list.length === 0) this.#stopPoll();
		} catch {
			// the next poll tries again
		}
	}

	/** Opening or closing a project: forget everything and stop every mock known here. */
	async clear(): Promise<void> {
		this.#stopPoll();
		const ids = this.list.map((m) => m.providerId);
		this.list = [];
		this.errors = {};
		this.busy = {};
		await Promise.all(ids.map((id) => this.deps.stop(id).catch(() => {})));
	}

	#startPoll(): void {
		if (this.#poll !== null) return;
		this.#poll = this.deps.setInterval(() => void this.refresh(), POLL_MS);
	}

	#stopPoll(): void {
		if (this.#poll === null) return;
		this.deps.clearInterval(this.#poll);
		this.#poll = null;
	}
}

/** The port field's text as sent: the number typed, or 0 for an empty or non-numeric entry. */
export function portOf(text: string): number {
	const n = Number(text);
	return text.trim() === '' || !Number.isFinite(n) ? 0 : n;
}

/** The fault rate field's percentage as sent: a fraction, 0 for an empty or non-numeric entry. */
export function faultRateOf(percent: string): number {
	const n = Number(percent);
	return percent.trim() === '' || !Number.isFinite(n) ? 0 : n / 100;
}
