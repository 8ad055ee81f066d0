// The four tools through which an agent opens, reads, lists and ends its sessions.
import { ToolError, argsOf, clamped, text } from './errors';
import { publicRun, sessionTotals, sessionView, type AgentSession, type AgentSessionStore } from './sessions';
import type { AgentCall, CallContext, ProjectFacts, ToolBody } from './types';

export const NO_PROJECT = 'no project is open in Morvane';
const TITLE_MAX = 120;
const GOAL_MAX = 1000;
const LAST_RUNS = 10;

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export interface SessionToolLinks {
	store: AgentSessionStore;
	project: ProjectFacts;
	forgetSession: (id: string) => void;
	now: () => number;
}

function defaultsFrom(args: Record<string, unknown>, project: ProjectFacts): Record<string, string> {
	const defaults: Record<string, string> = {};
	const environment = text(args, 'environment');
	if (environment !== undefined) {
		const names = project.environmentNames();
		if (!names.includes(environment)) {
			throw new ToolError(`unknown environment: ${environment} — one of ${names.length ? names.join(', ') : '(none)'}`);
		}
		defaults.environment = environment;
	}
	const providers = project.authProviders();
	let provider = text(args, 'provider');
	if (provider !== undefined) {
		if (!providers.some((p) => p.name === provider)) throw new ToolError(`unknown auth provider: ${provider} — see list_auth_providers`);
	}
	const sender = text(args, 'sender');
	if (sender !== undefined) {
		const holders = providers.filter((p) => (provider === undefined || p.name === provider) && p.senders.includes(sender));
		if (holders.length === 0) throw new ToolError(`unknown sender: ${sender}${provider ? ` in ${provider}` : ''} — see list_senders`);
		if (provider === undefined) {
			if (holders.length > 1) throw new ToolError(`sender ${sender} exists in ${holders.map((p) => p.name).join(' and ')} — pass provider`);
			provider = holders[0]!.name;
		}
		defaults.sender = sender;
	}
	if (provider !== undefined) defaults.authProvider = provider;
	const org = text(args, 'org');
	if (org !== undefined) defaults.org = org;
	// The documented key order: environment, authProvider, sender, org.
	const ordered: Record<string, string> = {};
	for (const key of ['environment', 'authProvider', 'sender', 'org']) if (defaults[key] !== undefined) ordered[key] = defaults[key]!;
	return ordered;
}

export function sessionTools(links: SessionToolLinks): Record<string, ToolBody> {
	// Read at each call: the links may be rebound after the table is made.
	const requireProject = () => {
		if (!links.project.isOpen()) throw new ToolError(NO_PROJECT);
	};
	const runsOf = async (session: AgentSession) => {
		const [runs, counts] = await Promise.all([links.store.runs(session.id), links.store.counts(session.id)]);
		return { runs, totals: sessionTotals(runs, counts) };
	};
	const mustResolve = async (call: AgentCall, args: Record<string, unknown>, suffix = '') => {
		const found = await links.store.resolve(call.client, args, true, links.now());
		if (!found.session) throw new ToolError(`${found.error ?? 'no session is open'}${suffix}`);
		return found.session;
	};

	return {
		start_session: async (call: AgentCall, context: CallContext) => {
			requireProject();
			const args = argsOf(call.args);
			const title = text(args, 'title');
			if (title === undefined) throw new ToolError('missing required argument: title — say what this session is for');
			if (title.length > TITLE_MAX) throw new ToolError(`title is longer than ${TITLE_MAX} characters`);
			const goal = text(args, 'goal') ?? null;
			if (goal !== null && goal.length > GOAL_MAX) throw new ToolError(`goal is longer than ${GOAL_MAX} characters`);
			const defaults = defaultsFrom(args, links.project);
			const now = links.now();
			const session = await links.store.start({ client: call.client, clientVersion: call.clientVersion, title, goal, defaults }, now);
			context.agentSession = session.id;
			context.summary = `started "${title}"`;
			const mine = (await links.store.open(now)).filter((s) => s.client === call.client).length;
			const note =
				mine > 1
					? `You now have ${mine} open sessions: pass sessionId on every send. Call end_session when this task is done.`
					: 'Every send_request / run_chain goes into this session. Pass sessionId (it is required once you have two open), and call end_session when the task is done.';
			return { ...sessionView(session, now), note };
		},

		get_session: async (call: AgentCall, context: CallContext) => {
			requireProject();
			const args = argsOf(call.args);
			const id = text(args, 'sessionId');
			const now = links.now();
			let session: AgentSession | null;
			if (id !== undefined) {
				session = await links.store.get(id, now);
				if (!session) throw new ToolError(`unknown session ${id} — list_sessions shows yours`);
			} else {
				session = await mustResolve(call, args, ' (list_sessions shows earlier ones)');
			}
			const limit = clamped(args, 'limit', 50, 1, 200);
			const { runs, totals } = await runsOf(session);
			const offset = Math.min(runs.length, clamped(args, 'offset', 0, 0, Number.MAX_SAFE_INTEGER));
			const page = runs.slice(offset, offset + limit);
			context.summary = `session "${session.title}" · ${plural(runs.length, 'run')}`;
			const result: Record<string, unknown> = { ...sessionView(session, now), totals, runs: page.map(publicRun), total: runs.length };
			if (offset + page.length < runs.length) result.nextOffset = offset + page.length;
			return result;
		},

		list_sessions: async (call: AgentCall, context: CallContext) => {
			requireProject();
			const args = argsOf(call.args);
			const limit = clamped(args, 'limit', 20, 1, 100);
			const allClients = args.allClients === true;
			const includeEnded = args.includeEnded !== false;
			const now = links.now();
			const found = await links.store.list(allClients ? null : call.client, includeEnded, limit, now);
			context.summary = plural(found.length, 'session');
			return { sessions: found.map((s) => (allClients ? { ...sessionView(s, now), client: s.client } : sessionView(s, now))) };
		},

		end_session: async (call: AgentCall, context: CallContext) => {
			requireProject();
			const args = argsOf(call.args);
			const session = await mustResolve(call, args);
			const summary = text(args, 'summary') ?? null;
			const now = links.now();
			const ended = await links.store.end(session, summary, now);
			links.forgetSession(session.id);
			const { runs, totals } = await runsOf(ended);
			context.agentSession = ended.id;
			context.summary = `ended "${ended.title}" · ${plural(runs.length, 'request')}`;
			const result: Record<string, unknown> = { ...sessionView(ended, now), totals, lastRuns: runs.slice(-LAST_RUNS).map(publicRun) };
			if (runs.length > LAST_RUNS) result.note = `${runs.length} requests in total — get_session { sessionId } pages through all of them`;
			return result;
		}
	};
}
