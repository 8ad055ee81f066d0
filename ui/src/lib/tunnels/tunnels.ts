// The tunnel records the native side reports and what the tunnel surfaces show of them.

export interface TunnelInfo {
	id: string;
	url: string;
	label: string;
	localPort: number;
	expiresAt: string;
}

export interface TunnelEntry {
	info: TunnelInfo;
	state: string;
}

export interface RemoteTunnel {
	id: string;
	label: string;
	url: string;
	connectUrl: string;
	localPort: number;
	expiresAt: string;
	connected: boolean;
}

export const PORT_MESSAGE = 'Enter a port between 1 and 65535';

/** Whether a port field's value may be started; a fractional port is left to the command. */
export const portAccepted = (port: number | null | undefined): port is number =>
	typeof port === 'number' && !Number.isNaN(port) && port >= 1 && port <= 65535;

const STATES: Record<string, { text: string; dot: string }> = {
	connecting: { text: 'connecting…', dot: 'bg-amber-500' },
	connected: { text: 'live', dot: 'bg-emerald-500' },
	reconnecting: { text: 'reconnecting…', dot: 'bg-amber-500' }
};

export const stateText = (state: string) => STATES[state]?.text ?? state;
export const stateDot = (state: string) => STATES[state]?.dot ?? 'bg-muted-foreground';

/** A local tunnel's name and its tooltip. */
export const tunnelName = (info: TunnelInfo) => info.label || `localhost:${info.localPort}`;
export const tunnelNameTitle = (info: TunnelInfo) => info.label || `:${info.localPort}`;
export const remoteName = (t: RemoteTunnel) => t.label || `Port ${t.localPort}`;

const MINUTE_MS = 60_000;

/** "1h 30m left", "1m left" or "expired", from the expiry time. */
export function timeLeft(expiresAt: string, now = Date.now()): string {
	const left = Date.parse(expiresAt) - now;
	if (Number.isNaN(left) || left <= 0) return 'expired';
	// Rounded as a whole before it is split, so 59m 50s reads "1h 0m", never "60m".
	const total = Math.round(left / MINUTE_MS);
	const hours = Math.floor(total / 60);
	const minutes = total % 60;
	return hours > 0 ? `${hours}h ${minutes}m left` : `${minutes}m left`;
}

const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1', '0.0.0.0', '[::1]', '::1']);

/** The port of this machine an API provider points at, or null when it points elsewhere. */
export function providerLocalPort(p: { kind?: string; url?: string; target?: string }): number | null {
	const address = p.kind === 'grpc' ? p.target : p.url;
	if (!address) return null;
	let url: URL;
	try {
		url = new URL(address.replace(/^grpc:\/\//, 'http://'));
	} catch {
		return null;
	}
	if (!LOCAL_HOSTS.has(url.hostname)) return null;
	if (url.port !== '') return Number(url.port);
	return url.protocol === 'https:' ? 443 : 80;
}

export interface TunnelIndicator {
	text: string;
	title: string;
	allConnected: boolean;
}

/** What the status bar's tunnel button shows for the running tunnels. */
export function tunnelIndicator(local: TunnelEntry[]): TunnelIndicator {
	const n = local.length;
	return {
		text: n === 1 ? 'tunnel' : `${n} tunnels`,
		title: `${n} ${n === 1 ? 'tunnel' : 'tunnels'} running`,
		allConnected: local.every((e) => e.state === 'connected')
	};
}

/** A trimmed label, or none when only blanks were typed. */
export const labelOrNone = (label: string | null | undefined) => {
	const trimmed = (label ?? '').trim();
	return trimmed === '' ? null : trimmed;
};
