// Pasting a curl command on the welcome area. The import itself turns the shell variables bash
// would expand into ours, while it still knows how each was quoted.
import { importCurl } from '$lib/ipc';
import { errorText, toast } from '$lib/app/toast';
import type { Request } from './request';

export const isCurlCommand = (text: string) => /^\s*(?:\$\s*)?curl(?:\.exe)?\s/i.test(text);

/** Names in the order they were first met, as the user reads them in the toast. */
export const variablesSentence = (names: string[]) =>
	`Found ${names.length === 1 ? 'a shell variable' : `${names.length} shell variables`} in the command: ${names
		.map((name) => `{{${name}}}`)
		.join(', ')}.`;

/** What `import_curl` answers: the requests, notes on what they do not carry, the credentials by secret name, and the shell variables the requests read as ours. */
export interface CurlAnswer {
	requests: Request[];
	skipped: string[];
	secrets: Record<string, string>;
	variables?: string[];
}

export interface CurlRequests {
	requests: Request[];
	variables: string[];
	notes: string[];
	secrets: Record<string, string>;
	keptSecrets: string[];
	secretStore?: 'keychain' | 'encrypted';
}

/** The store the user chose, for an import that keeps each credential before it leaves its request, and who is told what it kept. */
export interface CurlKeeping {
	keychain: boolean;
	recordKept(names: string[], store: CurlRequests['secretStore']): void;
}

/** Turns pasted curl commands into requests with our variable references; the error text is the user's message. */
export async function requestsFromCurl(
	text: string,
	workspaceDir?: string | null,
	projectId?: string | null,
	keychain?: boolean
): Promise<CurlRequests | { error: string }> {
	try {
		const answer = await importCurl<CurlAnswer & Partial<Pick<CurlRequests, 'keptSecrets' | 'secretStore'>>>(text, workspaceDir, projectId, keychain);
		return {
			requests: answer.requests,
			variables: answer.variables ?? [],
			notes: answer.skipped,
			secrets: answer.secrets ?? {},
			keptSecrets: answer.keptSecrets ?? [],
			secretStore: answer.secretStore
		};
	} catch (error) {
		return { error: `Couldn't parse that curl command: ${errorText(error)}` };
	}
}

/** What could not be kept of an import's credentials: the secret names, and why. */
export interface UnkeptSecrets {
	names: string[];
	error: string;
}

/** Keeps each credential an import carried as the project secret its request reads; one that fails leaves the others to be tried. */
export async function storeImportSecrets(
	secrets: Record<string, string> | undefined,
	store: (name: string, value: string) => Promise<void>
): Promise<UnkeptSecrets | null> {
	const names: string[] = [];
	let error = '';
	for (const [name, value] of Object.entries(secrets ?? {})) {
		try {
			await store(name, value);
		} catch (failure) {
			names.push(name);
			error ||= errorText(failure);
		}
	}
	return names.length === 0 ? null : { names, error };
}

/** The note for credentials the secrets store refused; the requests that read them are saved all the same. */
export const unkeptSecretsText = ({ names, error }: UnkeptSecrets) =>
	`Couldn't keep ${names.length === 1 ? 'the secret' : 'the secrets'} ${names.map((name) => `\`${name}\``).join(', ')}: ${error}. ` +
	'The requests that read them fail until they are added under Environments, Secrets.';

/** The welcome area's paste: the requests open as new tabs, and the variables found and the notes are reported. */
export async function pasteCurl(
	text: string,
	open: (request: Request) => void,
	storeSecret: (name: string, value: string) => Promise<void>,
	workspaceDir?: string | null,
	projectId?: string | null,
	keeping?: CurlKeeping
): Promise<string | null> {
	const result = await requestsFromCurl(text, workspaceDir, projectId, keeping?.keychain);
	if ('error' in result) return result.error;
	if (result.keptSecrets.length > 0) keeping?.recordKept(result.keptSecrets, result.secretStore);
	const unkept = await storeImportSecrets(result.secrets, storeSecret);
	if (unkept) toast.error(unkeptSecretsText(unkept));
	for (const request of result.requests) open(request);
	if (result.variables.length > 0) toast.info(variablesSentence(result.variables));
	if (result.notes.length > 0) toast.warning('Some of the command was not carried over.', result.notes.join('\n'));
	return null;
}
