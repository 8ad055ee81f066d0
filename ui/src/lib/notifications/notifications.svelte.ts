// Desktop notifications for events the user asked to hear about while Morvane is not in front,
// and the routing of clicks on them back to a view.
import { invoke, listen, notificationRequestPermission, notificationSend, notificationStatus } from '$lib/ipc';
import { settings } from '$lib/settings/settings.svelte';
import type { SettingsRecord } from '$lib/settings/schema';

export type NotifyKind = 'agentApproval' | 'longRequest' | 'chainRun' | 'breakingSpec' | 'syncConflict' | 'tunnelDrop' | 'update';

export const KINDS: Record<NotifyKind, { setting: keyof SettingsRecord; target: string }> = {
	agentApproval: { setting: 'agentNotifications', target: 'agent' },
	longRequest: { setting: 'notifyLongRequests', target: 'request' },
	chainRun: { setting: 'notifyChainRuns', target: 'view:chains' },
	breakingSpec: { setting: 'notifyBreakingSpecChanges', target: 'view:spec-changes' },
	syncConflict: { setting: 'notifySyncConflicts', target: 'view:cloud' },
	tunnelDrop: { setting: 'notifyTunnelDrops', target: 'view:tunnels' },
	update: { setting: 'notifyUpdates', target: 'view:about' }
};

export interface Notice {
	title: string;
	body: string;
	target: string;
}

export type Permission = 'granted' | 'denied' | 'unavailable';

/** Where a click on a notice leads: [view, title], or a settings section. */
export const TARGETS: Record<string, { view: string; title: string } | { settings: string }> = {
	'settings:notifications': { settings: 'notifications' },
	agent: { view: 'agent', title: 'Agent' },
	'view:chains': { view: 'chains', title: 'Chains' },
	'view:spec-changes': { view: 'spec-changes', title: 'Spec Changes' },
	'view:cloud': { view: 'cloud', title: 'Cloud Sync' },
	'view:tunnels': { view: 'tunnels', title: 'Tunnels' },
	'view:about': { view: 'about', title: 'About Morvane' }
};

/** Whether a notice of the kind goes out, given the settings and, for long requests, the duration. */
export function shouldNotify(prefs: SettingsRecord, kind: NotifyKind, durationMs?: number): boolean {
	if (!prefs.notificationsEnabled || !prefs[KINDS[kind].setting]) return false;
	if (kind === 'longRequest') return (durationMs ?? 0) >= Math.max(1, prefs.notifyLongRequestSecs) * 1000;
	return true;
}

async function webPermission(): Promise<'granted' | 'denied'> {
	if (typeof Notification === 'undefined') return 'denied';
	if (Notification.permission === 'default') return (await Notification.requestPermission()) === 'granted' ? 'granted' : 'denied';
	return Notification.permission === 'granted' ? 'granted' : 'denied';
}

interface NativeStatus {
	native: boolean;
	permission: string;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export class Notifier {
	enabled = true;
	#focusWait: (() => void) | null = null;

	async isInFront(): Promise<boolean> {
		try {
			if (document.hidden) return false;
			if (!(await invoke<boolean>('plugin:window|is_visible'))) return false;
			return document.hasFocus();
		} catch {
			return true;
		}
	}

	async permission(): Promise<Permission> {
		try {
			let status = await notificationStatus<NativeStatus>();
			if (status.native) {
				if (status.permission === 'notDetermined') status = await notificationRequestPermission<NativeStatus>();
				if (status.permission === 'granted' || status.permission === 'unavailable') return status.permission;
				return 'denied';
			}
		} catch {
			// the web view decides
		}
		return webPermission();
	}

	async #show(notice: Notice): Promise<void> {
		try {
			if (await notificationSend(notice.title, notice.body, notice.target)) return;
		} catch {
			// the web view's own notification follows
		}
		if ((await webPermission()) === 'granted') new Notification(notice.title, { body: notice.body });
	}

	#attention(): void {
		invoke('plugin:window|request_user_attention', { value: 1 }).catch(() => {});
	}

	async deliver(notice: Notice): Promise<void> {
		try {
			if ((await this.permission()) !== 'granted') return;
			await this.#show(notice);
			this.#attention();
		} catch {
			// a notice that cannot be shown is not shown
		}
	}

	async sendTest(delayMs = 5000): Promise<Permission | 'sent'> {
		try {
			const permission = await this.permission();
			if (permission !== 'granted') return permission;
			await sleep(delayMs);
			await this.#show({
				target: 'settings:notifications',
				title: 'Morvane test notification',
				body: "This is how an agent's approval request reaches you when Morvane isn't in front."
			});
			this.#attention();
			return 'sent';
		} catch {
			return 'unavailable';
		}
	}

	async approvalWaiting(call: { client: string; summary: string; reason?: string }, onFocus: () => void): Promise<void> {
		try {
			if (await this.isInFront()) return;
			if (this.enabled) {
				const body = call.reason ? `Asking because ${call.reason}. Open Morvane to answer.` : 'Open Morvane to answer.';
				await this.#show({ target: 'agent', title: `${call.client} wants to ${call.summary.replace(/^send /, '')}`, body });
				this.#attention();
			}
			if (this.#focusWait) return;
			const onfocus = () => {
				window.removeEventListener('focus', onfocus);
				this.#focusWait = null;
				invoke('plugin:window|unminimize').catch(() => {});
				invoke('plugin:window|set_focus').catch(() => {});
				onFocus();
			};
			this.#focusWait = onfocus;
			window.addEventListener('focus', onfocus);
		} catch {
			// swallowed like every notification path
		}
	}

	async notifyIfUnfocused(notice: Notice): Promise<void> {
		try {
			if (!this.enabled || (await this.isInFront())) return;
			await this.#show(notice);
			this.#attention();
		} catch {
			// swallowed
		}
	}
}

export const notifier = new Notifier();

/** How a click on a notice opens its place; set by the main window. */
export interface TargetOpener {
	openView(view: string, title: string): void;
	openSettings(section: string): void;
}

class NotificationService {
	#clicks: (() => void) | null = null;
	opener: TargetOpener | null = null;

	get notifyPrefs(): SettingsRecord {
		return settings.current;
	}

	async notify(kind: NotifyKind, notice: { title: string; body: string }, extra: { durationMs?: number } = {}): Promise<void> {
		try {
			if (!shouldNotify(this.notifyPrefs, kind, extra.durationMs)) return;
			if (await notifier.isInFront()) return;
			await notifier.deliver({ ...notice, target: KINDS[kind].target });
		} catch {
			// never fails
		}
	}

	openTarget(target: string): void {
		const place = TARGETS[target];
		if (!place || !this.opener) return;
		if ('settings' in place) this.opener.openSettings(place.settings);
		else this.opener.openView(place.view, place.title);
	}

	initNotificationClicks(): void {
		if (this.#clicks) return;
		try {
			this.#clicks = listen<string>('notification-click', (target) => this.openTarget(target));
		} catch {
			this.#clicks = null;
		}
	}
}

export const notifications = new NotificationService();
