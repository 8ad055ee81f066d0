// One sign-in at a time from the auth view: a browser sign-in through the loopback redirect, or a
// device sign-in with a user code. The countdown is the page's; the deadline is the engine's.
import {
	authAwaitAuthorization,
	authAwaitDeviceAuthorization,
	authBeginAuthorization,
	authBeginDeviceAuthorization,
	authCancelAuthorization,
	openUrl
} from '$lib/ipc/commands';
import { errorText } from '$lib/app/toast';
import type { AuthTestResult } from './test.svelte';

export const NO_PROJECT = 'Open a project folder first — a provider is a file in it.';
export const SIGNED_IN = 'Signed in — the credential is cached, and sends use it from now on.';
export const CANCELLED = 'Sign-in cancelled.';

interface PendingAuthorization {
	flowId: string;
	authorizationUrl: string;
	redirectUri: string;
	expiresInSecs: number;
}

interface PendingDeviceAuthorization {
	flowId: string;
	userCode: string;
	verificationUri: string;
	verificationUriComplete: string | null;
	expiresInSecs: number;
	intervalSecs: number;
}

export interface SignInTarget {
	workspaceDir: string | null;
	projectId: string | null;
	providerName: string;
	envVariables: Record<string, string>;
	sender: string | null;
}

export type SignInPhase = 'idle' | 'waiting' | 'done' | 'failed';

/** "m:ss" of a number of seconds. */
export const clock = (secs: number) => `${Math.floor(Math.max(0, secs) / 60)}:${String(Math.max(0, secs) % 60).padStart(2, '0')}`;

export class SignIn {
	phase = $state<SignInPhase>('idle');
	mode = $state<'browser' | 'device'>('browser');
	provider = $state<string | null>(null);
	headline = $state('');
	error = $state<string | null>(null);
	result = $state<AuthTestResult | null>(null);
	remaining = $state(0);
	browser = $state<PendingAuthorization | null>(null);
	device = $state<PendingDeviceAuthorization | null>(null);
	private cancelled = false;
	private run = 0;
	private timer: ReturnType<typeof setInterval> | null = null;

	constructor(private readonly open: (url: string) => Promise<void> = openUrl) {}

	private start(target: SignInTarget, mode: 'browser' | 'device'): boolean {
		this.stopTimer();
		this.mode = mode;
		this.provider = target.providerName;
		this.result = null;
		this.browser = null;
		this.device = null;
		this.cancelled = false;
		this.run += 1;
		if (!target.workspaceDir || !target.projectId) {
			this.fail(NO_PROJECT);
			return false;
		}
		this.phase = 'waiting';
		this.error = null;
		this.headline = 'Starting the sign-in…';
		return true;
	}

	private fail(text: string): void {
		this.stopTimer();
		this.phase = 'failed';
		this.headline = text;
		this.error = text;
	}

	/** False once a newer sign-in started or this one was given up. */
	private current(run: number): boolean {
		return run === this.run && this.phase === 'waiting';
	}

	private failStep(label: string, error: unknown): void {
		this.fail(this.cancelled ? CANCELLED : `${label} failed`);
		if (!this.cancelled) this.error = errorText(error);
	}

	private countdown(secs: number): void {
		this.remaining = secs;
		this.timer = setInterval(() => {
			this.remaining = Math.max(0, this.remaining - 1);
		}, 1000);
	}

	private stopTimer(): void {
		if (this.timer !== null) clearInterval(this.timer);
		this.timer = null;
	}

	private succeed(result: AuthTestResult): void {
		this.stopTimer();
		this.phase = 'done';
		this.result = result;
		this.error = null;
		this.headline = SIGNED_IN;
	}

	/** The begin's answer, or null once it failed or a newer sign-in took over. */
	private async begin<T>(run: number, call: () => Promise<T>): Promise<T | null> {
		try {
			const pending = await call();
			return this.current(run) ? pending : null;
		} catch (error) {
			if (this.current(run)) this.failStep('Starting the sign-in', error);
			return null;
		}
	}

	private async finish(run: number, wait: Promise<AuthTestResult>): Promise<void> {
		try {
			const result = await wait;
			if (this.current(run)) this.succeed(result);
		} catch (error) {
			if (this.current(run)) this.failStep('Waiting for the sign-in to complete', error);
		}
	}

	private argsOf(target: SignInTarget) {
		return { workspaceDir: target.workspaceDir!, projectId: target.projectId!, providerName: target.providerName, envVariables: target.envVariables, sender: target.sender };
	}

	async signInWithBrowser(target: SignInTarget): Promise<void> {
		if (!this.start(target, 'browser')) return;
		const run = this.run;
		const args = this.argsOf(target);
		const pending = await this.begin(run, () => authBeginAuthorization<PendingAuthorization>(args));
		if (!pending) return;
		this.browser = pending;
		this.countdown(pending.expiresInSecs);
		this.headline = 'Finish the sign-in in your browser.';
		try {
			await this.open(pending.authorizationUrl);
		} catch (error) {
			await authCancelAuthorization(pending.flowId, pending.redirectUri).catch(() => false);
			if (this.current(run)) this.failStep('Opening the browser', error);
			return;
		}
		await this.finish(run, authAwaitAuthorization<AuthTestResult>({ flowId: pending.flowId, workspaceDir: args.workspaceDir, providerName: args.providerName, sender: args.sender }));
	}

	async reopen(): Promise<void> {
		if (this.browser) await this.open(this.browser.authorizationUrl).catch(() => undefined);
	}

	async signInWithDevice(target: SignInTarget): Promise<void> {
		if (!this.start(target, 'device')) return;
		const run = this.run;
		const args = this.argsOf(target);
		const pending = await this.begin(run, () => authBeginDeviceAuthorization<PendingDeviceAuthorization>(args));
		if (!pending) return;
		this.device = pending;
		this.countdown(pending.expiresInSecs);
		this.headline = `Enter the code below at the verification address. Checking every ${pending.intervalSecs} s.`;
		await this.finish(run, authAwaitDeviceAuthorization<AuthTestResult>({ flowId: pending.flowId, workspaceDir: args.workspaceDir, providerName: args.providerName, sender: args.sender }));
	}

	async cancel(): Promise<void> {
		if (this.phase !== 'waiting') return;
		const flow = this.browser ?? this.device;
		if (!flow) return;
		this.cancelled = true;
		await authCancelAuthorization(flow.flowId, this.browser?.redirectUri ?? null).catch(() => false);
		if (this.device) {
			// The engine's poll runs on; the page stops waiting for it.
			this.fail(CANCELLED);
		}
	}

	reset(): void {
		this.stopTimer();
		this.run += 1;
		this.phase = 'idle';
		this.provider = null;
		this.headline = '';
		this.error = null;
		this.result = null;
		this.browser = null;
		this.device = null;
	}
}

export const signIn = new SignIn();
