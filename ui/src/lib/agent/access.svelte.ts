// The page's one store for the agent server: it follows the setting, keeps the token and polls status.
import { appSecretGet, appSecretSet, mcpConfigure, mcpStart, mcpStatus, mcpStop } from '$lib/ipc/commands';
import { settings } from '$lib/settings/settings.svelte';
import { agentCallLog, type AgentCallLog } from './callLog.svelte';
import { agentApprovals, agentRateLimits, type AgentApprovals } from './approvals.svelte';
import type { AgentRateLimits } from './limits';
import { installCallListeners } from './intake';
import { installAgentTools } from './tools';
import { errorMessage } from './errors';

export interface McpClient {
	name: string;
	[key: string]: unknown;
}

export interface McpStatus {
	running: boolean;
	port: number;
	url: string;
	clients: McpClient[];
}

export const STOPPED: McpStatus = { running: false, port: 0, url: '', clients: [] };
export const TOKEN_SECRET = 'mcp.token';
const POLL_MS = 3000;

/** 32 random bytes as base64url without padding: 43 characters. */
export function newToken(): string {
	const bytes = crypto.getRandomValues(new Uint8Array(32));
	return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function readStatus(value: unknown): McpStatus {
	const v = (value ?? {}) as Partial<McpStatus>;
	// The native side answers plain names; objects with a name are kept as they are.
	const clients = Array.isArray(v.clients)
		? (v.clients as unknown[]).flatMap((c): McpClient[] =>
				typeof c === 'string' ? [{ name: c }] : typeof (c as McpClient | null)?.name === 'string' ? [c as McpClient] : []
			)
		: [];
	return { running: v.running === true, port: typeof v.port === 'number' ? v.port : 0, url: typeof v.url === 'string' ? v.url : '', clients };
}

export interface AccessLinks {
	log: AgentCallLog;
	approvals: AgentApprovals;
	limits: AgentRateLimits;
	installListeners: () => () => void;
}

export class AgentAccess {
	status = $state<McpStatus>(STOPPED);
	token = $state<string | null>(null);
	error = $state<string | null>(null);
	busy = $state(false);
	tokenPersisted = $state(true);
	readonly url = $derived.by(() => {
		if (this.status.running && this.status.url) return this.status.url;
		const port = this.status.port || settings.current.agentPort;
		return port ? `http://127.0.0.1:${port}/mcp` : '';
	});

	#known = new Set<string>();
	#announcedPort: number | null = null;
	#poll: ReturnType<typeof setInterval> | null = null;
	#booted = false;
	#stopWatch: (() => void) | null = null;

	constructor(
		private readonly links: AccessLinks = {
			log: agentCallLog,
			approvals: agentApprovals,
			limits: agentRateLimits,
			installListeners: () => {
				installAgentTools();
				return installCallListeners();
			}
		}
	) {}

	/** Run once by the main window: listeners, the stored token, then the two settings it follows. */
	async boot(): Promise<void> {
		if (this.#booted) return;
		this.#booted = true;
		this.links.installListeners();
		try {
			this.token = (await appSecretGet(TOKEN_SECRET)) || null;
			this.tokenPersisted = true;
		} catch {
			this.token = null;
			this.tokenPersisted = false;
		}
		let access: boolean | null = null;
		let timeout: number | null = null;
		const follow = () => {
			const s = settings.current;
			if (s.agentAccess !== access) {
				access = s.agentAccess;
				void (access ? this.start() : this.stop());
			}
			if (s.agentApprovalTimeoutSecs !== timeout) {
				timeout = s.agentApprovalTimeoutSecs;
				mcpConfigure(timeout).catch(() => {});
			}
		};
		follow();
		this.#stopWatch = settings.subscribe(follow);
	}

	async #saveToken(token: string): Promise<void> {
		try {
			await appSecretSet(TOKEN_SECRET, token);
			this.tokenPersisted = true;
		} catch {
			this.tokenPersisted = false;
		}
	}

	async start(): Promise<void> {
		if (this.busy) return;
		this.busy = true;
		this.error = null;
		try {
			let token = this.token;
			if (!token) {
				token = newToken();
				await this.#saveToken(token);
				this.token = token;
			}
			await mcpConfigure(settings.current.agentApprovalTimeoutSecs).catch(() => {});
			const status = readStatus(await mcpStart(settings.current.agentPort, token));
			if (status.running && status.port !== this.#announcedPort) {
				this.links.log.resetCounters();
				this.links.log.server('start', `listening on 127.0.0.1:${status.port}`);
				this.#announcedPort = status.port;
			}
			this.#apply(status);
			if (status.running && status.port !== 0 && status.port !== settings.current.agentPort) settings.update({ agentPort: status.port });
			this.#poll ??= setInterval(() => void this.refresh(), POLL_MS);
		} catch (failure) {
			const text = errorMessage(failure);
			this.error = text;
			this.status = STOPPED;
			this.links.log.server('start', 'failed to start', false, text);
		} finally {
			this.busy = false;
		}
	}

	#resetGate(): void {
		this.links.approvals.reset();
		this.links.limits.reset();
	}

	#stopPoll(): void {
		if (this.#poll !== null) clearInterval(this.#poll);
		this.#poll = null;
	}

	async stop(): Promise<void> {
		this.#stopPoll();
		if (!this.status.running && !this.busy) {
			this.#announcedPort = null;
			this.#resetGate();
			return;
		}
		this.busy = true;
		let failed: string | null = null;
		try {
			await mcpStop();
		} catch (failure) {
			failed = errorMessage(failure);
			this.error = failed;
		}
		this.busy = false;
		this.status = STOPPED;
		this.#announcedPort = null;
		this.#known = new Set();
		this.#resetGate();
		this.links.log.server('stop', 'server stopped', failed === null, failed);
	}

	async refresh(): Promise<void> {
		try {
			this.#apply(readStatus(await mcpStatus()));
		} catch {
			this.status = STOPPED;
		}
	}

	#apply(status: McpStatus): void {
		this.status = status;
		const names = new Set(status.clients.map((c) => c.name));
		for (const name of this.#known) {
			if (names.has(name)) continue;
			this.links.approvals.forgetClient(name);
			this.links.limits.forgetClient(name);
			this.links.log.server('client', `${name} disconnected`);
		}
		for (const name of names) if (!this.#known.has(name)) this.links.log.server('client', `${name} connected`);
		this.#known = names;
	}

	async regenerateToken(): Promise<void> {
		const token = newToken();
		await this.#saveToken(token);
		this.token = token;
		this.links.log.server('regenerate', 'token regenerated — old clients get 401');
		if (settings.current.agentAccess) {
			await this.stop();
			await this.start();
		}
	}

	/** For tests: forget the boot and the watch. */
	dispose(): void {
		this.#stopWatch?.();
		this.#stopWatch = null;
		this.#stopPoll();
		this.#booted = false;
	}
}

export const agentAccess = new AgentAccess();
