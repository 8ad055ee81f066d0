// The texts and shared actions of the Account and Cloud Sync views.
import { toast, errorText, type ToastKind } from '$lib/app/toast';
import { account } from './account.svelte';
import type { ConflictItem, PullResult, PushResult } from './sync.svelte';

/** What a device token looks like, shown as the input's placeholder. */
export const DEVICE_TOKEN_PREFIX = 'mvd_';

const documents = (n: number) => `${n} ${n === 1 ? 'document' : 'documents'}`;

/** The toast after a forced push or pull. */
export function syncResultToast(result: PushResult | PullResult): { kind: ToastKind; text: string } {
	const pushed = 'uploaded' in result;
	const n = result.conflicts.length;
	const skipped = result.skipped?.length ?? 0;
	const left = skipped > 0 ? `; ${skipped} skipped — see the Cloud view` : '';
	if (n > 0) {
		const text = pushed ? `${documents(n)} changed on the server — resolve below` : `${documents(n)} also changed locally — resolve below`;
		return { kind: 'warning', text: text + left };
	}
	if (skipped > 0) {
		const label = pushed ? 'Pushed' : 'Pulled';
		const moved = pushed ? result.uploaded : result.downloaded;
		return { kind: 'warning', text: `${label} ${documents(moved.length)}${left}` };
	}
	const label = pushed ? 'Pushed' : 'Pulled';
	const moved = pushed ? result.uploaded : result.downloaded;
	let text = moved.length === 0 ? `${label}: nothing changed (${result.unchanged.length} up to date)` : `${label} ${documents(moved.length)}`;
	if (pushed && result.deleted.length > 0) text += `, deleted ${result.deleted.length}`;
	if (!pushed && result.removed.length > 0) text += `, removed ${result.removed.length}`;
	return { kind: 'success', text };
}

export interface ConflictRow {
	detail: string;
	/** The button that takes the server's side. */
	remote: string;
	/** The other button. */
	local: string;
	localAction: 'keepLocal' | 'deleteRemote';
}

export function conflictRow(c: ConflictItem): ConflictRow {
	if (c.operation === 'delete') {
		return {
			detail: `${c.kind} · server v${c.serverVersion} · you deleted this locally`,
			remote: 'Restore remote',
			local: 'Delete anyway',
			localAction: 'deleteRemote'
		};
	}
	if (c.operation === 'remote-delete') {
		return { detail: `${c.kind} · deleted on the server · you edited it locally`, remote: 'Delete locally', local: 'Keep local', localAction: 'keepLocal' };
	}
	return { detail: `${c.kind} · server v${c.serverVersion}`, remote: 'Take remote', local: 'Keep local', localAction: 'keepLocal' };
}

/** Browser sign-in from either view; answers whether it succeeded. */
export async function signInWithBrowser(): Promise<boolean> {
	try {
		const me = await account.signIn();
		toast.success(`Signed in as ${account.displayName ?? me.email ?? me.userId}`);
		return true;
	} catch (error) {
		const text = errorText(error);
		if (!text.includes('canceled')) toast.error(`Sign-in failed: ${text}`);
		return false;
	}
}
