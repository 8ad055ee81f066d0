// Pasting a curl command on the welcome area, and turning its shell variables into ours.
import { importCurl } from '$lib/ipc';
import { errorText, toast } from '$lib/app/toast';
import type { Request } from './request';

export const isCurlCommand = (text: string) => /^\s*(?:\$\s*)?curl(?:\.exe)?\s/i.test(text);

// ${NAME} (with a default part), $env:NAME, $NAME and %NAME%; $env: comes before $NAME so
// that it is not read as a variable named env.
const shellReference = /\$\{([A-Za-z_]\w*)(?::?[-=+?][^}]*)?\}|\$env:([A-Za-z_]\w*)|\$([A-Za-z_]\w*)|%([A-Za-z_]\w*)%/g;
// A percent-encoded byte pair such as %E2%82 reads like %E2%; two hex digits are never a name.
const hexPair = /^[0-9A-Fa-f]{2}$/;

/** The text with shell variable references written as {{NAME}}; each name found is added to `names`. */
export function convertShellVariables(text: string, names: Set<string>): string {
	return text.replace(shellReference, (whole, braced?: string, env?: string, plain?: string, percent?: string) => {
		if (percent !== undefined && hexPair.test(percent)) return whole;
		const name = (braced ?? env ?? plain ?? percent) as string;
		names.add(name);
		return `{{${name}}}`;
	});
}

const mapValues = (map: Record<string, string> | undefined, names: Set<string>) =>
	map && Object.fromEntries(Object.entries(map).map(([key, value]) => [key, convertShellVariables(value, names)]));

/** The request with the shell variables of its URL, query and header values and text body converted. */
export function convertRequestVariables(request: Request, names: Set<string>): Request {
	const out: Request = { ...request, url: convertShellVariables(request.url, names) };
	if (request.query) out.query = mapValues(request.query, names);
	if (request.headers) out.headers = mapValues(request.headers, names);
	if (request.body && (request.body.kind === undefined || request.body.kind === 'text'))
		out.body = { ...request.body, content: convertShellVariables(request.body.content, names) };
	return out;
}

/** Names in the order they were first met, as the user reads them in the toast. */
export const variablesSentence = (names: string[]) =>
	`Found ${names.length === 1 ? 'a shell variable' : `${names.length} shell variables`} in the command: ${names
		.map((name) => `{{${name}}}`)
		.join(', ')}.`;

/** What `import_curl` answers: the requests, notes on what they do not carry, and the credentials by secret name. */
export interface CurlAnswer {
	requests: Request[];
	skipped: string[];
	secrets: Record<string, string>;
}

export interface CurlRequests {
	requests: Request[];
	variables: string[];
	notes: string[];
	secrets: Record<string, string>;
}

/** Turns pasted curl commands into requests with our variable references; the error text is the user's message. */
export async function requestsFromCurl(
	text: string,
	workspaceDir?: string | null,
	projectId?: string | null
): Promise<CurlRequests | { error: string }> {
	try {
		const answer = await importCurl<CurlAnswer>(text, workspaceDir, projectId);
		const names = new Set<string>();
		const requests = answer.requests.map((request) => convertRequestVariables(request, names));
		return { requests, variables: [...names], notes: answer.skipped, secrets: answer.secrets };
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
	projectId?: string | null
): Promise<string | null> {
	const result = await requestsFromCurl(text, workspaceDir, projectId);
	if ('error' in result) return result.error;
	const unkept = await storeImportSecrets(result.secrets, storeSecret);
	if (unkept) toast.error(unkeptSecretsText(unkept));
	for (const request of result.requests) open(request);
	if (result.variables.length > 0) toast.info(variablesSentence(result.variables));
	if (result.notes.length > 0) toast.warning('Some of the command was not carried over.', result.notes.join('\n'));
	return null;
}
