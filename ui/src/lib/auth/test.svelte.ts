// Running a provider's test from the auth view: the last result or failure per provider name.
import { authTest } from '$lib/ipc/commands';
import { errorText } from '$lib/app/toast';
import { withSecretPlace } from './settings';

export interface AuthTestResult {
	vars: Record<string, string>;
	claims?: unknown;
}

export type TestState = { running: true } | { running: false; result: AuthTestResult | null; error: string | null };

export class ProviderTests {
	states = $state<Record<string, TestState>>({});

	async run(args: { workspaceDir: string; projectId: string; providerName: string; envVariables: Record<string, string> | null; sender: string | null; org: string | null }): Promise<void> {
		const name = args.providerName;
		this.states[name] = { running: true };
		try {
			const result = await authTest<AuthTestResult>(args);
			this.states[name] = { running: false, result, error: null };
		} catch (error) {
			this.states[name] = { running: false, result: null, error: withSecretPlace(errorText(error)) };
		}
	}

	clear(): void {
		this.states = {};
	}
}

export const providerTests = new ProviderTests();
