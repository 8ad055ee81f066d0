// What the editor knows of the last chain run: node results and states drawn from the progress
// messages, then replaced by the final answer.
import { hideSentCredentials, type ChainRunFailure } from '$lib/ipc/commands';

export type RunStatus = 'passed' | 'failed' | 'timedOut';

export interface SentRequest {
	method?: string;
	url?: string;
	query?: unknown;
	headers?: unknown;
	body?: { contentType?: string; content?: string } | null;
	[key: string]: unknown;
}

/** A step's request as the user's own run panel shows it: every credential it sent hidden, wherever it stands, as the native redactor answers. */
export async function shownRequest(sent: SentRequest): Promise<SentRequest> {
	const hidden = await hideSentCredentials<{ request: SentRequest }>({ response: { request: sent }, workspaceDir: null, projectId: null, providerName: null });
	return hidden.request;
}

export interface NodeResult {
	nodeId: string;
	kind: string;
	status: number | null;
	durationMs: number;
	body?: string | null;
	// Present when the report keeps only the body's beginning, saying so.
	bodyNote?: string;
	sentRequest?: SentRequest;
	produced: Record<string, string>;
	skipped: boolean;
	error: string | null;
	retried: boolean;
	logs?: string[];
	region?: string;
	iteration?: number;
}

export interface FailureInfo {
	nodeId: string;
	kind: string;
	message: string;
	region: string;
	handled: boolean;
}

export interface RunResult {
	nodes: NodeResult[];
	variables: Record<string, string>;
	status: RunStatus;
	failures: FailureInfo[];
	startedAtUnixMs?: number;
	durationMs?: number;
}

export type RunEvent =
	| { type: 'chainStarted'; total: number }
	| { type: 'nodeStarted'; nodeId: string; kind: string; iteration: number | null }
	| {
			type: 'nodeFinished';
			nodeId: string;
			kind: string;
			status: number | null;
			durationMs: number;
			produced: Record<string, string>;
			skipped: boolean;
			error: string | null;
			iteration: number | null;
			retried: boolean;
	  }
	| { type: 'edgeActivated'; edgeId: string }
	| { type: 'edgePruned'; edgeId: string }
	| { type: 'chainFinished' };

export interface LoggedEvent {
	seq: number;
	at: number;
	event: RunEvent;
}

export type NodeState = 'running' | 'done' | 'error' | 'skipped';

export interface Verdict {
	ok: boolean;
	status: RunStatus | null;
	error: string | null;
	failedNode: string | null;
	/** The last node of the run's main part that ran, when the result lists them. */
	lastNode: string | null;
	failures: FailureInfo[];
	stopped: boolean;
}

const lastMainNode = (nodes: readonly NodeResult[] | undefined) =>
	[...(nodes ?? [])].reverse().find((n) => !n.skipped && (n.region ?? 'main') === 'main')?.nodeId ?? null;

export const EVENT_LIMIT = 500;

/** Names a node for the user; a run without its chain at hand shows the id. */
export type NodeNamer = (nodeId: string) => string;
const byId: NodeNamer = (nodeId) => nodeId;

export function resultVerdict(result: RunResult, nameOf: NodeNamer = byId): Verdict {
	const failures = result.failures ?? [];
	const lastNode = lastMainNode(result.nodes);
	if (result.status === 'passed') return { ok: true, status: 'passed', error: null, failedNode: null, lastNode, failures, stopped: false };
	let error: string;
	if (failures.length > 0) {
		const first = failures[0]!;
		error = `${nameOf(first.nodeId)}${first.region === 'teardown' ? ' (teardown)' : ''}: ${first.message}`;
		if (failures.length > 1) error += ` (+${failures.length - 1} more)`;
	} else {
		error = result.status === 'timedOut' ? 'Chain timed out.' : 'Chain reported a failure.';
	}
	const blamed = failures.find((f) => !f.handled) ?? failures[0];
	return { ok: false, status: result.status, error, failedNode: blamed?.nodeId ?? null, lastNode, failures, stopped: false };
}

export function failureVerdict(failure: ChainRunFailure): Verdict {
	const outcome = failure.outcome as unknown as Partial<RunResult>;
	const failures = outcome.failures ?? [];
	return {
		ok: false,
		status: outcome.status ?? 'failed',
		error: failure.message,
		failedNode: failure.failedNode ?? failures.find((f) => !f.handled)?.nodeId ?? null,
		lastNode: lastMainNode(outcome.nodes),
		failures,
		stopped: true
	};
}

/**
 * Whether a failure ended the run, or the run went on past it. A failure that is caught (an error
 * edge, the "continue" policy, a failed check) still ends a run that does not pass when it is the one
 * the run's failure line names and no step ran after it.
 */
export function stoppedTheRun(failure: FailureInfo, run: { status: RunStatus | null; failedNode: string | null; lastNode?: string | null }): boolean {
	if (!failure.handled) return true;
	// A caught failure the run went on past, to a later step, did not end it.
	const last = run.lastNode ?? null;
	return run.status !== null && run.status !== 'passed' && failure.nodeId === run.failedNode && (last === null || last === failure.nodeId);
}

let sequence = 0;

// Soon, on a frame: a run's view redraws at most about ten times a second however fast its
// messages come; a hidden window, where frames do not come, still gets them.
function nextFrame(fn: () => void): void {
	let done = false;
	const once = () => {
		if (done) return;
		done = true;
		fn();
	};
	setTimeout(() => {
		if (typeof requestAnimationFrame === 'function') requestAnimationFrame(once);
		setTimeout(once, 100);
	}, 80);
}

export class ChainRunState {
	results = $state<Record<string, NodeResult>>({});
	variables = $state<Record<string, string>>({});
	running = $state<string | null>(null);
	error = $state<string | null>(null);
	failedNode = $state<string | null>(null);
	lastNode = $state<string | null>(null);
	status = $state<RunStatus | null>(null);
	failures = $state<FailureInfo[]>([]);
	stopped = $state(false);
	nodeStatus = $state<Record<string, NodeState>>({});
	activeEdges = $state<Set<string>>(new Set());
	prunedEdges = $state<Set<string>>(new Set());
	// Replaced whole, never changed in place, so its entries need no deep proxies.
	events = $state.raw<LoggedEvent[]>([]);
	#pending: LoggedEvent[] = [];
	#scheduled = false;

	/** Set by whoever starts a run, from the chain it runs. */
	nameOf: NodeNamer = byId;

	constructor(private readonly now: () => number = () => Date.now()) {}

	reset(): void {
		this.results = {};
		this.variables = {};
		this.beginRun();
		this.running = null;
	}

	beginRun(): void {
		this.clearVerdict();
		this.nodeStatus = {};
		this.activeEdges = new Set();
		this.prunedEdges = new Set();
		this.events = [];
		this.#pending = [];
	}

	clearVerdict(): void {
		this.error = null;
		this.failedNode = null;
		this.lastNode = null;
		this.status = null;
		this.failures = [];
		this.stopped = false;
	}

	/**
	 * Takes a progress message as it arrives. A fast run sends thousands a second, each in its
	 * own task; they are applied together a few times a second, so the view redraws that often.
	 */
	receive(event: RunEvent): void {
		this.#pending.push({ seq: ++sequence, at: this.now(), event });
		if (this.#scheduled) return;
		this.#scheduled = true;
		nextFrame(() => this.flush());
	}

	/** Applies the messages received and not yet applied. */
	flush(): void {
		this.#scheduled = false;
		const batch = this.#pending;
		if (batch.length === 0) return;
		this.#pending = [];
		this.#apply(batch);
	}

	applyEvent(event: RunEvent): void {
		this.#apply([{ seq: ++sequence, at: this.now(), event }]);
	}

	#apply(batch: LoggedEvent[]): void {
		const kept = batch.length >= EVENT_LIMIT ? batch.slice(batch.length - EVENT_LIMIT) : batch;
		const logged = this.events.length + kept.length > EVENT_LIMIT ? this.events.slice(this.events.length + kept.length - EVENT_LIMIT) : this.events.slice();
		logged.push(...kept);
		this.events = logged;
		for (const { event } of batch) this.#one(event);
	}

	#one(event: RunEvent): void {
		switch (event.type) {
			case 'nodeStarted':
				this.nodeStatus[event.nodeId] = 'running';
				break;
			case 'nodeFinished': {
				this.nodeStatus[event.nodeId] = event.skipped ? 'skipped' : event.error ? 'error' : 'done';
				if (event.skipped) break;
				const previous = this.results[event.nodeId];
				this.results[event.nodeId] = {
					nodeId: event.nodeId,
					kind: event.kind,
					status: event.status ?? null,
					durationMs: event.durationMs,
					produced: event.produced ?? {},
					error: event.error ?? null,
					retried: event.retried,
					skipped: false,
					body: previous?.body,
					sentRequest: previous?.sentRequest
				};
				Object.assign(this.variables, event.produced ?? {});
				break;
			}
			case 'edgeActivated':
				this.activeEdges = new Set([...this.activeEdges, event.edgeId]);
				if (this.prunedEdges.has(event.edgeId)) this.prunedEdges = new Set([...this.prunedEdges].filter((e) => e !== event.edgeId));
				break;
			case 'edgePruned':
				if (!this.activeEdges.has(event.edgeId)) this.prunedEdges = new Set([...this.prunedEdges, event.edgeId]);
				break;
		}
	}

	#record(nodes: NodeResult[]): void {
		for (const node of nodes) {
			this.results[node.nodeId] = node;
			Object.assign(this.variables, node.produced ?? {});
		}
	}

	finished(result: RunResult, replaceVariables = true): Verdict {
		this.flush();
		this.#record(result.nodes ?? []);
		if (replaceVariables) this.variables = { ...(result.variables ?? {}) };
		const verdict = resultVerdict(result, this.nameOf);
		this.#verdict(verdict);
		return verdict;
	}

	failed(failure: ChainRunFailure): Verdict {
		this.flush();
		const outcome = failure.outcome as unknown as Partial<RunResult>;
		this.#record(outcome.nodes ?? []);
		Object.assign(this.variables, outcome.variables ?? {});
		const verdict = failureVerdict(failure);
		this.#verdict(verdict);
		return verdict;
	}

	#verdict(v: Verdict): void {
		this.status = v.status;
		this.failures = v.failures;
		this.stopped = v.stopped;
		this.failedNode = v.failedNode;
		this.lastNode = v.lastNode;
		this.error = v.error;
		if (v.failedNode) this.nodeStatus[v.failedNode] = 'error';
	}
}

/** "+12ms" below a second, else "+1.5s", relative to the first message. */
export function relativeTime(at: number, first: number): string {
	const ms = Math.max(0, at - first);
	return ms < 1000 ? `+${Math.round(ms)}ms` : `+${(ms / 1000).toFixed(1)}s`;
}

/** One Events line, by the message's type. */
export function eventLine(event: RunEvent, label: (kind: string) => string, nameOf: NodeNamer = byId, steps?: Record<string, NodeState>): string {
	// A step's name already says its kind; a request's name does not.
	const who = (kind: string, nodeId: string) => {
		const name = nameOf(nodeId);
		return name.startsWith('step ') ? name : `${label(kind)} ${name}`;
	};
	switch (event.type) {
		case 'chainStarted':
			return `Run started · ${event.total} node(s)`;
		case 'chainFinished': {
			if (!steps) return 'Run finished';
			const states = Object.values(steps);
			const passed = states.filter((s) => s === 'done').length;
			const ran = passed + states.filter((s) => s === 'error').length;
			return `Run finished · ${passed} of ${ran} ${ran === 1 ? 'step' : 'steps'} passed`;
		}
		case 'nodeStarted':
			return `${who(event.kind, event.nodeId)}${event.iteration != null ? ` #${event.iteration}` : ''}`;
		case 'nodeFinished': {
			if (event.skipped) return `${who(event.kind, event.nodeId)} skipped`;
			if (event.error) return `${who(event.kind, event.nodeId)}: ${event.error}`;
			const produced = Object.keys(event.produced ?? {});
			const status = event.status != null ? ` ${event.status}` : '';
			return `${who(event.kind, event.nodeId)}${status} · ${event.durationMs}ms${produced.length ? ` ${produced.join(', ')}` : ''}`;
		}
		case 'edgeActivated':
			return `flow: ${nameOf(event.edgeId)}`;
		case 'edgePruned':
			return `pruned: ${nameOf(event.edgeId)}`;
	}
}
