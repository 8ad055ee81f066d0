// The page's mirror of the native tunnel list and of the organisation's cloud tunnels.
import { listen, onAppEvent, tunnelErrorTexts, tunnelListRemote, tunnelStart, tunnelStatus, tunnelStop } from '$lib/ipc';
import { toast, errorText } from '$lib/app/toast';
import { notifications } from '$lib/notifications/notifications.svelte';
import { PORT_MESSAGE, portAccepted, type RemoteTunnel, type TunnelEntry, type TunnelInfo } from './tunnels';

export interface TunnelDeps {
	toastError: (text: string) => void;
	notifyDrop: (notice: { title: string; body: string }) => void;
}

// The native side sends them sorted; a stable sort keeps that and orders anything else alike.
const byPort = (list: TunnelEntry[]) => [...list].sort((a, b) => a.info.localPort - b.info.localPort);

export class TunnelStore {
	local = $state<TunnelEntry[]>([]);
	remote = $state<RemoteTunnel[]>([]);
	starting = $state<Set<number>>(new Set());
	readonly activeCount = $derived(this.local.length);
	#started = false;
	#unlisten: (() => void)[] = [];

	constructor(private readonly deps: TunnelDeps) {}

	hasLocalPort(port: number): boolean {
		return this.local.some((e) => e.info.localPort === port);
	}

	isLocal(id: string): boolean {
		return this.local.some((e) => e.info.id === id);
	}

	init(): Promise<void> {
		if (this.#started) return Promise.resolve();
		this.#started = true;
		try {
			this.#unlisten.push(listen<TunnelEntry[]>('tunnel', (list) => (this.local = byPort(Array.isArray(list) ? list : []))));
			this.#unlisten.push(
				onAppEvent('tunnel-error', (payload) => {
					const { toast: text, notification } = tunnelErrorTexts(payload);
					this.deps.toastError(text);
					this.deps.notifyDrop({ title: notification.title, body: notification.body });
				})
			);
		} catch {
			// without events the list still follows every refresh
		}
		return this.refresh();
	}

	dispose(): void {
		for (const stop of this.#unlisten.splice(0)) stop();
		this.#started = false;
	}

	async refresh(): Promise<void> {
		try {
			this.local = byPort(await tunnelStatus<TunnelEntry[]>());
		} catch {
			// the last list stands
		}
	}

	async refreshRemote(): Promise<void> {
		try {
			this.remote = await tunnelListRemote<RemoteTunnel[]>();
		} catch {
			this.remote = [];
		}
	}

	#mark(port: number, on: boolean): void {
		const next = new Set(this.starting);
		if (on) next.add(port);
		else next.delete(port);
		this.starting = next;
	}

	async start(port: number, label?: string | null): Promise<TunnelInfo> {
		this.#mark(port, true);
		try {
			const info = await tunnelStart<TunnelInfo>(port, label ?? null);
			await this.refresh();
			void this.refreshRemote();
			return info;
		} finally {
			this.#mark(port, false);
		}
	}

	async stop(id: string): Promise<void> {
		await tunnelStop(id);
		await this.refresh();
		void this.refreshRemote();
	}
}

export const tunnels = new TunnelStore({
	toastError: (text) => toast.error(text),
	notifyDrop: (notice) => void notifications.notify('tunnelDrop', notice)
});

/** A start from one of the tunnel surfaces: the port check, then the start, failures as toasts. */
export async function startTunnel(store: TunnelStore, port: number | null | undefined, label?: string | null): Promise<boolean> {
	if (!portAccepted(port)) {
		toast.error(PORT_MESSAGE);
		return false;
	}
	try {
		await store.start(port, label);
		return true;
	} catch (error) {
		toast.error(errorText(error));
		return false;
	}
}

export async function stopTunnel(store: TunnelStore, id: string): Promise<void> {
	try {
		await store.stop(id);
	} catch (error) {
		toast.error(errorText(error));
	}
}

export const COPIED_MS = 1200;

/** The one "copied" check mark of a surface, by tunnel id. */
export class CopiedMark {
	id = $state<string | null>(null);
	#timer: ReturnType<typeof setTimeout> | null = null;

	constructor(private readonly write: (text: string) => Promise<boolean>) {}

	async copy(id: string, url: string): Promise<void> {
		if (!(await this.write(url))) return;
		if (this.#timer) clearTimeout(this.#timer);
		this.id = id;
		this.#timer = setTimeout(() => {
			this.id = null;
			this.#timer = null;
		}, COPIED_MS);
	}
}
