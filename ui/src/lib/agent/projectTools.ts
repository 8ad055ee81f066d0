// The open project and its environments: the summary with its fingerprint, switching the active
// environment and writing one variable, never handing out a value.
import { settings } from '$lib/settings/settings.svelte';
import type { AuthProvider, AuthSender } from '$lib/auth/model';
import { requireApproval } from './approvals.svelte';
import { displayFields, isProtectedEnvironment } from './policy';
import { ToolError, argsOf, str, text } from './errors';
import { holdsCredential, requireProject, stableHash } from './common';
import { noteAgentVariable, variableHosts } from './lookups';
import { askCredentials, toolStores } from './stores';
import type { AgentCall, CallContext } from './types';

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** Whether the provider needs a stored password for each sender. */
export function perSenderPassword(p: Pick<AuthProvider, 'kind' | 'integration' | 'config'>): boolean {
	if (p.kind !== 'integration') return false;
	const brand = (p.integration as { kind?: string } | string | undefined);
	const name = typeof brand === 'string' ? brand : brand?.kind;
	const config = p.config ?? {};
	if (name === 'supabase') return true;
	if (name === 'firebase') return !config.serviceAccountRef;
	if (name === 'keycloak' || name === 'auth0') return (config.grant ?? 'client_credentials') === 'password';
	return false;
}

export const senderIssue = (p: AuthProvider, s: AuthSender): string | null =>
	perSenderPassword(p) && !s.secretRef ? 'no password set for this sender — add one in the app (Auth → Senders)' : null;

const integrationName = (p: AuthProvider): string | undefined => {
	const brand = p.integration as { kind?: string } | string | undefined;
	return typeof brand === 'string' ? brand : brand?.kind;
};

export interface PublishedCounts {
	providerId: string;
	providerName: string;
	names: string[];
}

/** The published tools per provider, filled by the published-tools store. */
export const publishedSummary = { list: (): PublishedCounts[] => [] };

export function projectSummary(): Record<string, unknown> {
	const project = requireProject(toolStores.project());
	const envs = toolStores.environments;
	const providers = [...toolStores.providers.providers]
		.sort((a, b) => byText(a.id, b.id))
		.map((p) => {
			const times = (p.changeLog ?? []).map((e) => e.detectedAt);
			const latest = times.length > 0 ? Math.max(...times) : null;
			return {
				id: p.id,
				name: p.name,
				kind: p.kind ?? 'openapi',
				endpointCount: p.endpoints.length,
				...(p.version !== null && p.version !== undefined ? { specVersion: p.version } : {}),
				lastChangeAt: latest === null ? null : new Date(latest).toISOString()
			};
		});
	const environments = envs.options
		.map((o) => ({ name: o.name, source: o.source }))
		.sort((a, b) => byText(a.source, b.source) || byText(a.name, b.name));
	const authProviders = [...toolStores.authProviders.providers]
		.sort((a, b) => byText(a.name, b.name))
		.map((p) => {
			const integration = integrationName(p);
			return {
				name: p.name,
				kind: p.kind,
				...(p.kind === 'integration' && integration ? { integration } : {}),
				senders: [...(p.senders ?? [])]
					.sort((a, b) => byText(a.id, b.id))
					.map((s) => ({
						id: s.id,
						label: s.label || s.id,
						...(s.tenant ? { tenant: s.tenant } : {}),
						default: p.config?.userId === s.id,
						usable: senderIssue(p, s) === null
					}))
			};
		});
	const chains = [...toolStores.chains.chains]
		.sort((a, b) => byText(a.name, b.name))
		.map((c) => ({ name: c.name, steps: (c.nodes ?? []).filter((n) => n.type !== 'split' && n.type !== 'merge').length }));
	const published = publishedSummary
		.list()
		.map((p) => ({ ...p, names: [...new Set(p.names)].sort(byText) }))
		.filter((p) => p.names.length > 0)
		.sort((a, b) => byText(a.providerId, b.providerId));
	const s = settings.current;
	const summary: Record<string, unknown> = {
		project: { id: project.id, name: project.name, folder: project.folder, environment: envs.activeName },
		providers,
		environments,
		authProviders,
		chains,
		publishedTools: published.map((p) => ({ providerId: p.providerId, providerName: p.providerName, count: p.names.length })),
		approval: {
			mode: s.agentApprovalMode,
			protectedEnvs: [...s.agentProtectedEnvs].sort(byText),
			deleteAlwaysAsks: s.agentDeleteAlwaysAsks,
			approvalTimeoutSecs: s.agentApprovalTimeoutSecs,
			writeBudgetPerSession: s.agentWriteBudgetPerSession,
			callsPerMinute: s.agentCallsPerMinute
		}
	};
	summary.fingerprint = stableHash({ ...summary, publishedToolNames: published.map((p) => ({ providerId: p.providerId, names: p.names })) });
	return summary;
}

const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_.-]*$/;
const REFERENCE_VALUE = /^(?:(?:Bearer|Basic|Token)\s+)?\{\{[^}]+\}\}$/i;

/** Why an agent may not write this variable, or null. */
export async function variableRefusal(name: string, value: string, active: string | null, asked: string | undefined, protectedPatterns: readonly string[]): Promise<string | null> {
	if (!VARIABLE_NAME.test(name)) return `refused: "${name}" is not a variable name — letters, digits, _ . - and not starting with a digit`;
	if (active === null) {
		return 'refused: no environment is active. Ask the user which one to use, or switch with set_environment first; set_variable never creates an environment.';
	}
	if (asked !== undefined && asked !== active) {
		return `refused: set_variable only writes to the active environment ("${active}"). Switch with set_environment first if "${asked}" is the one you mean.`;
	}
	if (isProtectedEnvironment(active, protectedPatterns)) {
		return `refused: "${active}" is a protected environment. Ask the user to change its variables in the Environments view.`;
	}
	const reading = await askCredentials([value], [name]);
	if (!REFERENCE_VALUE.test(value.trim()) && reading.names.has(name)) {
		return `refused: ${name} is a credential name. Secrets belong in the keychain or an auth provider, never in an environment an agent writes; ask the user to store it.`;
	}
	if (holdsCredential(reading, value)) {
		return `refused: the value for ${name} looks like a credential. Ask the user to store it in the keychain or an auth provider.`;
	}
	return null;
}

const keysOf = (name: string, source: string) =>
	Object.keys(toolStores.environments.options.find((o) => o.name === name && o.source === source)?.variables ?? {});

export function projectTools() {
	return {
		get_project_summary: () => projectSummary(),

		get_active_project: () => {
			const project = requireProject(toolStores.project());
			return { id: project.id, name: project.name, folder: project.folder, environment: toolStores.environments.activeName };
		},

		list_environments: () => {
			requireProject(toolStores.project());
			const envs = toolStores.environments;
			return {
				active: envs.activeName,
				environments: envs.options.map((o) => ({ name: o.name, source: o.source, keys: Object.keys(o.variables) }))
			};
		},

		set_environment: async (call: AgentCall, context: CallContext) => {
			requireProject(toolStores.project());
			const args = argsOf(call.args);
			const name = str(args, 'name');
			if (name === undefined) throw new ToolError('missing required argument: name');
			const envs = toolStores.environments;
			const target = envs.options.find((o) => o.name === name);
			if (!target) {
				const names = envs.options.map((o) => o.name);
				throw new ToolError(names.length ? `unknown environment: ${name} — known: ${names.join(', ')}` : `unknown environment: ${name} — the project has none`);
			}
			context.summary = name;
			const current = envs.activeName;
			return requireApproval(
				call,
				`switch the active environment to "${name}"`,
				false,
				async () => {
					const fromSource = envs.selection?.source ?? null;
					envs.select({ source: target.source, name: target.name });
					context.detail = { kind: 'set_environment', from: current, fromSource, to: target.name };
					return { active: target.name, source: target.source, keys: keysOf(target.name, target.source) };
				},
				{ display: { action: 'switch the active environment', target: name, fields: displayFields([['Current', current]]) } }
			);
		},

		set_variable: async (call: AgentCall, context: CallContext) => {
			requireProject(toolStores.project());
			const args = argsOf(call.args);
			const name = text(args, 'name');
			if (name === undefined) throw new ToolError('missing required argument: name');
			const raw = args.value;
			if (typeof raw !== 'string' && !(typeof raw === 'number' && Number.isFinite(raw)) && typeof raw !== 'boolean') {
				throw new ToolError('missing required argument: value (a string)');
			}
			const value = String(raw);
			const envs = toolStores.environments;
			const active = envs.activeName;
			const refusal = await variableRefusal(name, value, active, str(args, 'environment'), settings.current.agentProtectedEnvs);
			if (refusal) throw new ToolError(refusal);
			const exists = envs.hasVariable(name);
			const verb = exists ? 'overwrite' : 'add';
			context.summary = `set variable ${name} in ${active}`;
			// A URL's host is no secret, and it is where later sends would go.
			const host = await variableHosts(name, value, envs.activeVariables);
			return requireApproval(
				call,
				`${verb} the variable ${name} in "${active}" (value not shown)`,
				false,
				async () => {
					const written = envs.setVariable(name, value);
					if (!written) throw new ToolError('there is no environment to write to');
					noteAgentVariable(name, value);
					context.detail = { kind: 'set_variable', environment: written.env, source: written.source, name, created: !exists, unsaved: written.unsaved };
					const result: Record<string, unknown> = { environment: written.env, name, created: !exists };
					if (written.source === 'collection') result.note = 'Written to a collection environment; the user saves the file (Ctrl+S) to keep it.';
					return result;
				},
				{
					display: {
						action: exists ? 'overwrite a variable' : 'add a variable',
						target: name,
						fields: displayFields([['Environment', active], ['Value', 'not shown'], ['Host', host, true]])
					}
				}
			);
		}
	};
}
