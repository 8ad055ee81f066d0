import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { settings } from '$lib/settings/settings.svelte';
import { HistoryDb } from '$lib/history/db';
import { AgentCallLog } from './callLog.svelte';
import { AgentApprovals } from './approvals.svelte';
import { AgentRateLimits } from './limits';
import { runPaletteEntry } from '$lib/app/commands';
import { AgentAccess, STOPPED, newToken } from './access.svelte';

let native: FakeNative;
let secret: string | null;
let running: { port: number; clients: { name: string }[] } | null;
let log: AgentCallLog;
let approvals: AgentApprovals;
let limits: AgentRateLimits;
let access: AgentAccess;

const status = () =>
	running ? { running: true, port: running.port, url: `http://127.0.0.1:${running.port}/mcp`, clients: running.clients } : STOPPED;
const serverEvents = () => log.events.filter((e) => e.kind === 'server').map((e) => `${e.name}: ${e.summary}${e.ok ? '' : ' (failed)'}`);

beforeEach(() => {
	secret = null;
	running = null;
	native = new FakeNative()
		.on('app_secret_get', () => secret)
		.on('app_secret_set', ({ value }) => void (secret = String(value)))
		.on('mcp_configure', () => null)
		.on('mcp_start', ({ port, token }) => {
			if (!token) throw 'mcp: empty bearer token';
			running ??= { port: Number(port) || 41234, clients: [] };
			return status();
		})
		.on('mcp_status', () => status())
		.on('mcp_stop', () => void (running = null));
	log = new AgentCallLog(new HistoryDb());
	approvals = new AgentApprovals(log);
	limits = new AgentRateLimits();
	access = new AgentAccess({ log, approvals, limits, installListeners: () => () => {} });
	settings.update({ agentAccess: false, agentPort: 0, agentApprovalTimeoutSecs: 120 });
});
afterEach(() => {
	access.dispose();
	native.uninstall();
	settings.update({ agentAccess: false, agentPort: 0 });
});

describe('AgentAccess', () => {
	it('makes a 43-character base64url token', () => {
		expect(newToken()).toMatch(/^[A-Za-z0-9_-]{43}$/);
	});

	it('follows the setting: starts with a new saved token, keeps the chosen port, then stops', async () => {
		await access.boot();
		expect(access.status.running).toBe(false);
		settings.update({ agentAccess: true });
		await vi.waitFor(() => expect(access.status.running).toBe(true));
		expect(access.token).toMatch(/^[A-Za-z0-9_-]{43}$/);
		expect(secret).toBe(access.token);
		expect(settings.current.agentPort).toBe(41234);
		expect(access.url).toBe('http://127.0.0.1:41234/mcp');
		expect(native.argsOf('mcp_configure').at(-1)).toEqual({ approvalTimeoutSecs: 120 });
		settings.update({ agentApprovalTimeoutSecs: 300 });
		expect(native.argsOf('mcp_configure').at(-1)).toEqual({ approvalTimeoutSecs: 300 });

		const waiting = approvals.request({
			callId: 'c1', client: 'claude', summary: 's', danger: false, reason: '', guarded: false, mode: 'ask', display: null,
			sessionTitle: null, allowKey: 'claude', tool: 'send_request', session: null, clientVersion: null, agentSession: null
		});
		settings.update({ agentAccess: false });
		expect(await waiting).toEqual({ ok: false, decision: 'denied' });
		await vi.waitFor(() => expect(access.busy).toBe(false));
		expect(access.status).toEqual(STOPPED);
		// Stopped, the address still names the port the next start asks for.
		expect(access.url).toBe('http://127.0.0.1:41234/mcp');
		expect(serverEvents()).toEqual(['start: listening on 127.0.0.1:41234', 'stop: server stopped']);
	});

	it('starts and stops from the palette entry', async () => {
		await access.boot();
		runPaletteEntry('settings.agent');
		await vi.waitFor(() => expect(access.status.running).toBe(true));
		runPaletteEntry('settings.agent');
		await vi.waitFor(() => expect(native.argsOf('mcp_stop')).toHaveLength(1));
		expect(settings.current.agentAccess).toBe(false);
	});

	it('reuses the stored token and records a failed start', async () => {
		secret = 'stored-token';
		native.on('mcp_start', () => {
			throw 'mcp: bind 127.0.0.1:80: Permission denied';
		});
		settings.update({ agentAccess: true, agentPort: 80 });
		await access.boot();
		await vi.waitFor(() => expect(access.error).toBe('mcp: bind 127.0.0.1:80: Permission denied'));
		expect(native.argsOf('mcp_start')[0]).toEqual({ port: 80, token: 'stored-token' });
		expect(access.status).toEqual(STOPPED);
		expect(serverEvents()).toEqual(['start: failed to start (failed)']);
	});

	it('keeps working with a token it could not save', async () => {
		native.on('app_secret_get', () => {
			throw 'keyring locked';
		});
		native.on('app_secret_set', () => {
			throw 'keyring locked';
		});
		await access.boot();
		expect(access.tokenPersisted).toBe(false);
		await access.start();
		expect(access.status.running).toBe(true);
		expect(access.tokenPersisted).toBe(false);
	});

	it('reads the plain client names the native status answers', async () => {
		await access.start();
		(running as unknown as { clients: unknown[] }).clients = ['cursor', 7, { name: 'claude' }];
		await access.refresh();
		expect(access.status.clients.map((c) => c.name)).toEqual(['cursor', 'claude']);
	});

	it('announces clients coming and going and forgets what the leaving one was allowed', async () => {
		await access.start();
		running!.clients = [{ name: 'claude' }];
		await access.refresh();
		approvals.allowAll = ['claude', 'session:s_1'];
		limits.noteWrite('agent:s_1', 'claude', { writesPerSession: 1, callsPerMinute: 0 });
		running!.clients = [];
		await access.refresh();
		expect(approvals.allowAll).toEqual(['session:s_1']);
		expect(limits.breachOf('agent:s_1')).toBeNull();
		expect(serverEvents().slice(1)).toEqual(['client: claude connected', 'client: claude disconnected']);
	});

	it('restarts with a new token when regenerated while on', async () => {
		settings.update({ agentAccess: true });
		await access.start();
		const old = access.token;
		await access.regenerateToken();
		expect(access.token).not.toBe(old);
		expect(native.argsOf('mcp_start').at(-1)).toEqual({ port: 41234, token: access.token });
		expect(serverEvents()).toContain('regenerate: token regenerated — old clients get 401');
	});
});
