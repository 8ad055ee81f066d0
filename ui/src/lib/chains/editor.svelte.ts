// The Chains view's controller: the editing mode, the checks after each change, and the runs.
import { ChainRunFailure, runChain } from '$lib/ipc/commands';
import { errorText } from '$lib/app/toast';
import { ask } from '$lib/app/ask';
import { environments } from '$lib/env/environments.svelte';
import { historyDb } from '$lib/history/db';
import { recordChainRun, type ChainNodeResult } from '$lib/history/runs';
import { notifications } from '$lib/notifications/notifications.svelte';
import { projects } from '$lib/projects/projects.svelte';
import { collections } from '$lib/collections/collections.svelte';
import { settings } from '$lib/settings/settings.svelte';
import type { Request } from '$lib/tabs/request';
import { chains, type EditMode } from './chains.svelte';
import { hasErrors, idempotencyFindings, lintChain, LINT_DELAY_MS, type Finding, type IdempotencyFinding } from './lint';
import { nodeName, stepGroups } from './layout';
import { apiProviders } from '$lib/providers/apiProviders';
import { sendProviderOf } from '$lib/providers/endpoints';
import { documentedFields, endpointFor } from '$lib/providers/documented';
import type { DocumentedField } from './lint';
import type { Chain } from './model';
import { ChainRunState, type NodeResult, type RunEvent, type RunResult, type Verdict } from './runState.svelte';

export type BottomTab = 'events' | 'variables' | 'console' | 'failures' | 'lint';

export const SPEEDS = { Slow: 1400, Normal: 800, Fast: 350 } as const;
export type Speed = keyof typeof SPEEDS;

export const FIX_FIRST = 'Fix the validation errors first (see Lint)';

/** The documented success fields of the endpoint a request sends to, or null. */
export function endpointFieldsOf(request: Pick<Request, 'method' | 'url'>): DocumentedField[] | null {
	const found = endpointFor(apiProviders.providers.map(sendProviderOf), request.method, request.url);
	return documentedFields(found?.endpoint ?? null);
}

/** Saved requests of the loaded collections, by collection path. */
export function savedRequests(): Record<string, Request[]> {
	const out: Record<string, Request[]> = {};
	for (const c of collections.collections) out[c.path] = collections.requestsOf(c.path);
	return out;
}

const asHistoryNodes = (chain: Chain, nodes: NodeResult[]): ChainNodeResult[] =>
	nodes.map((n) => ({ ...n, id: n.nodeId, label: nodeName(chain, n.nodeId), sentRequest: n.sentRequest ?? null }));

export class ChainEditor {
	readonly run = new ChainRunState();
	selectedNode = $state<string | null>(null);
	bottomTab = $state<BottomTab>('events');
	findings = $state<Finding[]>([]);
	speed = $state<Speed>('Normal');
	/** Set by the graph: writes the canvas into the working copy before a save or a run. */
	flush: () => void = () => {};
	/** Set by the graph: fits the view to the nodes. */
	fit: () => void = () => {};
	#timer: ReturnType<typeof setTimeout> | null = null;

	readonly blocked = $derived(hasErrors(this.findings));
	readonly idempotency = $derived<IdempotencyFinding[]>(chains.draft ? idempotencyFindings(chains.draft, savedRequests()) : []);

	mode(chain: Chain): EditMode {
		return chains.modes[chain.name] ?? (stepGroups(chain) ? 'steps' : 'graph');
	}

	setMode(chain: Chain, mode: EditMode): void {
		chains.modes[chain.name] = mode;
	}

	/** Checks the working copy a moment after the last change. */
	scheduleLint(): void {
		if (this.#timer) clearTimeout(this.#timer);
		this.#timer = setTimeout(() => {
			this.#timer = null;
			this.lintNow();
		}, LINT_DELAY_MS);
	}

	lintNow(): void {
		const draft = chains.draft;
		this.findings = draft
			? lintChain({
					chain: $state.snapshot(draft) as Chain,
					requests: savedRequests(),
					endpointFields: (_node, request) => endpointFieldsOf(request),
					envNames: Object.keys(environments.activeVariables),
					strictVariables: settings.current.strictVariables
				})
			: [];
	}

	/** Opens another chain, asking first when the open one has unsaved edits; false when declined. */
	async openAsking(name: string, agrees: (question: string) => Promise<boolean> = (q) => ask.confirm(q)): Promise<boolean> {
		if (chains.selectedName === name) return true;
		if (chains.dirty && !(await agrees(`Discard the unsaved changes to "${chains.selectedName}"?`))) return false;
		this.open(name);
		return true;
	}

	open(name: string): void {
		chains.select(name);
		this.selectedNode = null;
		this.run.reset();
		this.lintNow();
	}

	#args(chain: Chain, envVariables: Record<string, string>) {
		return {
			chain: $state.snapshot(chain),
			envVariables,
			workspaceDir: chains.folder,
			projectId: projects.activeId
		};
	}

	#announce(chain: Chain, verdict: Verdict): void {
		const name = chain.name || 'chain';
		const body = verdict.ok
			? 'Every step finished.'
			: verdict.failedNode
				? `Failed at ${nodeName(chain, verdict.failedNode)}. Open Morvane to see why.`
				: 'Open Morvane to see why.';
		void notifications.notify('chainRun', { title: `Chain "${name}" ${verdict.ok ? 'passed' : 'failed'}`, body });
	}

	async #history(chain: Chain, started: number, nodes: NodeResult[], error: string | null): Promise<void> {
		try {
			if (!(await historyDb.connection())) return;
			await recordChainRun(historyDb, chain.name, Date.now() - started, asHistoryNodes(chain, nodes), error);
		} catch {
			// history is best effort
		}
	}

	/** Run all, or Simulate with the chosen speed. */
	async runAll(simulate = false): Promise<void> {
		this.flush();
		const chain = chains.draft;
		if (!chain || this.run.running !== null || this.blocked) return;
		const run = this.run;
		run.nameOf = (id) => nodeName(chain, id);
		run.reset();
		run.beginRun();
		run.running = '*';
		this.bottomTab = 'events';
		const started = Date.now();
		let nodes: NodeResult[] = [];
		let error: string | null = null;
		try {
			try {
				const args = { ...this.#args(chain, { ...environments.activeVariables }), stepDelayMs: simulate ? SPEEDS[this.speed] : 0 };
				const answer = await runChain<RunResult>(args, (event) => run.receive(event as RunEvent));
				const verdict = run.finished(answer);
				this.#announce(chain, verdict);
				nodes = answer.nodes ?? [];
				error = verdict.error;
			} catch (failure) {
				if (failure instanceof ChainRunFailure) {
					const verdict = run.failed(failure);
					this.#announce(chain, verdict);
					nodes = (failure.outcome.nodes ?? []) as unknown as NodeResult[];
					error = failure.message;
				} else {
					run.error = errorText(failure);
					error = run.error;
				}
			}
			// The verdict and its tab show together: a tab chosen once the run is seen to end must stay.
			run.flush();
			if (run.status !== null && run.status !== 'passed') this.bottomTab = 'failures';
			await this.#history(chain, started, nodes, error);
		} finally {
			run.running = null;
		}
	}

	/** Runs the chain up to and including one node; earlier results stay. */
	async runToHere(nodeId: string): Promise<void> {
		this.flush();
		const chain = chains.draft;
		if (!chain || this.run.running !== null) return;
		this.selectedNode = nodeId;
		const run = this.run;
		run.nameOf = (id) => nodeName(chain, id);
		run.beginRun();
		run.running = '*';
		try {
			const answer = await runChain<RunResult>(
				{ ...this.#args(chain, { ...environments.activeVariables }), targetNode: nodeId, onlyTarget: false },
				(event) => run.receive(event as RunEvent)
			);
			this.#announce(chain, run.finished(answer));
		} catch (error) {
			if (error instanceof ChainRunFailure) this.#announce(chain, run.failed(error));
			else run.error = errorText(error);
		} finally {
			run.flush();
			run.running = null;
		}
	}

	/** Runs one node alone over the variables collected so far. */
	async test(nodeId: string): Promise<void> {
		this.flush();
		const chain = chains.draft;
		if (!chain || this.run.running !== null) return;
		this.selectedNode = nodeId;
		const run = this.run;
		run.nameOf = (id) => nodeName(chain, id);
		run.running = nodeId;
		run.clearVerdict();
		try {
			const env = { ...environments.activeVariables, ...$state.snapshot(run.variables) };
			// run_chain always takes an event channel; one node's test shows only its answer.
			const answer = await runChain<RunResult>({ ...this.#args(chain, env), targetNode: nodeId, onlyTarget: true }, () => {});
			run.finished(answer, false);
		} catch (error) {
			if (error instanceof ChainRunFailure) this.#announce(chain, run.failed(error));
			else run.error = errorText(error);
		} finally {
			run.flush();
			run.running = null;
		}
	}
}

export const chainEditor = new ChainEditor();
