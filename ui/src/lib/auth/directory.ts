// Sender candidates from a provider's own user directory, and turning a picked one into a sender.
import {
	authListAuth0Users,
	authListClerkUsers,
	authListFirebaseUsers,
	authListOidcSenders,
	authListOrgs,
	authListSupabaseUsers
} from '$lib/ipc/commands';
import type { AuthProvider, AuthSender } from './model';
import { setSetting, settingOf, type ProviderForm } from './form';

export interface FetchedSender {
	id: string;
	label: string;
	tenant?: string;
	vars?: Record<string, string>;
}

export interface ClerkOrg {
	id: string;
	slug: string | null;
	name: string;
	role: string | null;
}

export interface DirectoryContext {
	workspaceDir: string;
	projectId: string;
	envVariables: Record<string, string>;
}

/** Whether the provider can list its users at all. */
export function hasDirectory(provider: Pick<AuthProvider, 'kind' | 'integration'>): boolean {
	return provider.kind === 'oauth2' || (provider.kind === 'integration' && provider.integration !== 'keycloak' && provider.integration !== undefined);
}

export async function listSenders(provider: AuthProvider, ctx: DirectoryContext): Promise<FetchedSender[]> {
	const args = { workspaceDir: ctx.workspaceDir, projectId: ctx.projectId, providerName: provider.name };
	if (provider.kind === 'oauth2') return authListOidcSenders<FetchedSender[]>({ ...args, envVariables: ctx.envVariables });
	switch (provider.kind === 'integration' ? provider.integration : undefined) {
		case 'clerk':
			return authListClerkUsers<FetchedSender[]>(args);
		case 'firebase':
			return authListFirebaseUsers<FetchedSender[]>(args);
		case 'supabase':
			return authListSupabaseUsers<FetchedSender[]>(args);
		case 'auth0':
			return authListAuth0Users<FetchedSender[]>(args);
		default:
			throw new Error(`Auth provider "${provider.name}" has no user directory to list.`);
	}
}

export const listOrgs = (provider: AuthProvider, ctx: DirectoryContext, sender: string | null) =>
	authListOrgs<ClerkOrg[]>({ workspaceDir: ctx.workspaceDir, projectId: ctx.projectId, providerName: provider.name, sender });

export function senderOf(fetched: FetchedSender): AuthSender {
	const sender: AuthSender = { id: fetched.id, label: fetched.label };
	if (fetched.tenant) sender.tenant = fetched.tenant;
	if (fetched.vars && Object.keys(fetched.vars).length > 0) sender.vars = { ...fetched.vars };
	return sender;
}

/** Adds a picked candidate once; a Clerk provider without a default user takes it as the default. */
export function addFetched(form: ProviderForm, fetched: FetchedSender): void {
	if (!form.senders.some((s) => s.id === fetched.id)) form.senders.push(senderOf(fetched));
	if (form.base.kind === 'integration' && form.integration === 'clerk') {
		if (settingOf(form, 'userId') === '') setSetting(form, 'userId', fetched.id);
	}
}

/** Brings added senders' labels and tenants up to date; answers the ids the directory no longer lists. */
export function refreshSenders(form: ProviderForm, listed: FetchedSender[]): string[] {
	const byId = new Map(listed.map((f) => [f.id, f]));
	const gone: string[] = [];
	for (const sender of form.senders) {
		const fresh = byId.get(sender.id);
		if (!fresh) {
			gone.push(sender.id);
			continue;
		}
		sender.label = fresh.label;
		if (fresh.tenant) sender.tenant = fresh.tenant;
		else delete sender.tenant;
	}
	return gone;
}
