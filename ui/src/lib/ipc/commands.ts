// Typed wrappers of the native commands; stores and views call these, never `invoke` itself.
// Each function builds exactly the argument object its command decodes: optional values the
// caller lacks go as null, keys left undefined are absent from the wire.
import { Channel, invoke, listen } from './bridge';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: unknown };
export type TextMap = Record<string, string>;

// ---------------------------------------------------------------- channels and duplex handles

/** Messages of a streamed send. */
export type StreamMessage =
	| { type: 'open'; status: number; headers: Record<string, string> }
	| { type: 'chunk'; data: string }
	| { type: 'done'; duration_ms: number }
	| { type: 'error'; message: string }
	| { type: 'cancelled' };

export type AskMessage =
	| { type: 'delta'; text: string }
	| { type: 'done'; output_tokens: number }
	| { type: 'error'; message: string };

export type SessionMessage =
	| { type: 'open' }
	| { type: 'text'; data: string }
	| { type: 'binary'; data: string }
	| { type: 'closed'; [key: string]: unknown }
	| { type: 'error'; message?: string; [key: string]: unknown };

/** Standard base64 with "=" fill of raw bytes; each byte is one character, never UTF-8 text. */
export function bytesToBase64(bytes: Uint8Array): string {
	let binary = '';
	for (let i = 0; i < bytes.length; i += 0x8000) {
		binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
	}
	return btoa(binary);
}

/** An open streaming session (gRPC stream or WebSocket). */
export class DuplexHandle {
	constructor(readonly id: string) {}

	send(text: string): Promise<void> {
		return invoke<void>('duplex_send_text', { id: this.id, data: text });
	}

	sendBinary(bytes: Uint8Array): Promise<void> {
		return invoke<void>('duplex_send_binary', { id: this.id, data: bytesToBase64(bytes) });
	}

	closeSend(): Promise<void> {
		return invoke<void>('duplex_close_send', { id: this.id });
	}

	close(): Promise<void> {
		return invoke<void>('duplex_close', { id: this.id });
	}
}

// ---------------------------------------------------------------- chain runs

export interface ChainOutcome {
	nodes: JsonObject[];
	[key: string]: unknown;
}

/** A chain run that failed with a structured answer: its message and the partial outcome. */
export class ChainRunFailure extends Error {
	readonly failedNode: string | null;
	readonly outcome: ChainOutcome;

	constructor(message: string, failedNode: string | null, outcome: ChainOutcome) {
		super(message);
		this.name = 'ChainRunFailure';
		this.failedNode = failedNode;
		this.outcome = outcome;
	}
}

/** Turns a structured chain failure into `ChainRunFailure`; anything else passes unchanged. */
export function toChainRunFailure(reason: unknown): unknown {
	if (reason === null || typeof reason !== 'object') return reason;
	const r = reason as { error?: unknown; outcome?: unknown; failedNode?: unknown };
	const outcome = r.outcome as { nodes?: unknown } | null | undefined;
	if (typeof r.error !== 'string' || outcome === null || typeof outcome !== 'object') return reason;
	if (!Array.isArray(outcome.nodes)) return reason;
	const failedNode = typeof r.failedNode === 'string' ? r.failedNode : null;
	return new ChainRunFailure(r.error, failedNode, outcome as ChainOutcome);
}

// ---------------------------------------------------------------- argument shapes

/** The auth members every send-like command takes. */
export interface AuthArgs {
	authProvider?: string | null;
	authSender?: string | null;
	authOrg?: string | null;
	authInject?: unknown;
	authInline?: unknown;
}

export interface RouteArgs {
	routeMatcher?: unknown;
	routeUpstream?: string | null;
	routeGatewayUrl?: string | null;
}

export interface SendSetArgs extends AuthArgs, RouteArgs {
	settings?: unknown;
	headers?: TextMap | null;
	envVariables?: TextMap | null;
	workspaceDir?: string | null;
	projectId?: string | null;
	sendSettings?: unknown;
	scripts?: unknown;
	sendId?: string | null;
}

export interface SendWithTests extends SendSetArgs {
	useCookieJar?: boolean | null;
	tests?: unknown;
	specResponses?: unknown;
	/** The saved request the send comes from, which its errors name. */
	requestName?: string | null;
	hideSentCredentials?: boolean;
	/** With the credentials hidden: the history row the send writes beside its reply, answering its `runId`. */
	historyRow?: NativeHistoryRow;
	/** With its own row: the agent's call the send answers itself when the result needs no shaping here. */
	agentReply?: AgentReply;
}

/** The agent's call a send may answer, and the cap on a body the agent reads. */
export interface AgentReply {
	id: string;
	bodyCap: number;
}

/** A history row as the send writes it itself, through the page's open connection `db`. */
export interface NativeHistoryRow {
	db: string;
	name: string;
	method: string;
	url: string;
	protocol: string | null;
	source: string | null;
	sourceDetail: string | null;
	requestJson: string | null;
	keepBody: boolean;
}

export interface SendRequestArgs extends SendWithTests {
	method: string;
	url: string;
	query?: TextMap | null;
	body?: unknown;
}

export interface GrpcTargetArgs {
	target: string;
	service: string;
	method: string;
	message?: unknown;
	protoPath?: string | null;
	descriptorSetPath?: string | null;
	descriptorSource?: string | null;
}

export interface SendOptionsArgs {
	timeoutMs: number;
	insecure: boolean;
	followRedirects: boolean;
	maxRedirects: number;
	maxResponseBytes: number;
	cookies: boolean;
	strictVariables: boolean;
	httpVersion: string;
	proxy: { url: string; noProxy?: string; auth?: { username: string; passwordRef: string } } | null;
	tls: { clientCertRef?: string; clientKeyRef?: string; caBundlePath?: string; useOsTrustStore?: true } | null;
}

type Answer = unknown;

// ---------------------------------------------------------------- request

/**
 * With `onEvent`, a reply typed as an event stream comes on it as `sendRequestStreaming` delivers
 * one, and the call then answers as that one does; any other reply is answered whole.
 */
export const sendRequest = <T = Answer>(args: SendRequestArgs, onEvent?: (message: StreamMessage) => void) =>
	invoke<T>('send_request', onEvent ? { ...args, onEvent: new Channel(onEvent) } : args);

export function sendRequestStreaming<T = Answer>(
	args: SendRequestArgs,
	onEvent: (message: StreamMessage) => void
): Promise<T> {
	const { tests: _tests, specResponses: _spec, ...rest } = args;
	return invoke<T>('send_request_streaming', { ...rest, onEvent: new Channel(onEvent) });
}

export const sendGrpc = <T = Answer>(
	args: GrpcTargetArgs & SendSetArgs & { tests?: unknown; specResponses?: unknown }
) => invoke<T>('send_grpc', args);

export const sendGraphql = <T = Answer>(
	args: SendWithTests & { target: string; query: string; variables?: unknown; operationName?: string | null }
) => invoke<T>('send_graphql', args);

export const sendMcp = <T = Answer>(
	args: SendWithTests & { target: string; tool: string; arguments?: unknown }
) => invoke<T>('send_mcp', args);

export const cancelSend = (sendId: string) => invoke<boolean>('cancel_send', { sendId });
export const saveResponseBody = (sendId: string, path: string) =>
	invoke<number>('save_response_body', { sendId, path });
export const setSendOptions = (options: SendOptionsArgs) => invoke<void>('set_send_options', options);
/** With `hideProxyUser`, the proxy URL's user part is marked as the native URL reader marks it. */
export const effectiveSettings = <T = Answer>(settings: unknown, layers: unknown, workspaceDir: string | null, hideProxyUser = false) =>
	invoke<T>('effective_settings', hideProxyUser ? { settings, layers, workspaceDir, hideProxyUser } : { settings, layers, workspaceDir });
/** The services of a .proto; a path outside the project `workspaceDir` is read only when the user picked it. */
export const grpcDescribe = <T = Answer>(protoPath: string, workspaceDir: string | null) =>
	invoke<T>('grpc_describe', { protoPath, workspaceDir });

// ---------------------------------------------------------------- cookies

export const cookiesList = <T = Answer>() => invoke<T>('cookies_list');
export const cookieDelete = (domain: string, path: string, name: string) =>
	invoke<void>('cookie_delete', { domain, path, name });
export const cookiesClear = () => invoke<void>('cookies_clear');

// ---------------------------------------------------------------- AI

export const aiAsk = (
	model: string,
	question: string,
	context: string | null,
	onEvent: (m: AskMessage) => void,
	askId: string
) => invoke<void>('ai_ask', { model, question, context, askId, onEvent: new Channel(onEvent) });
export const aiAskCancel = (askId: string) => invoke<boolean>('ai_ask_cancel', { askId });
export const aiDraftRequest = <T = Answer>(model: string, instruction: string, context: string | null) =>
	invoke<T>('ai_draft_request', { model, instruction, context });
export const aiFillBody = <T = Answer>(args: {
	model: string;
	method: string;
	url: string;
	currentBody: string | null;
	context: string | null;
}) => invoke<T>('ai_fill_body', args);
export const aiKeySet = (value: string) => invoke<void>('ai_key_set', { value });
export const aiKeyPresent = () => invoke<boolean>('ai_key_present');
export const aiKeyDelete = () => invoke<void>('ai_key_delete');

// ---------------------------------------------------------------- application

/** Whether the updater may install a new version in place. */
export function updateInstallSupported(): Promise<boolean> {
	return invoke<boolean>('update_install_supported');
}

// ---------------------------------------------------------------- streaming sessions

/** A stream session takes the send set without its scripts and send id. */
type SessionArgs = Omit<SendSetArgs, 'scripts' | 'sendId'>;

export async function grpcStreamOpen(
	args: GrpcTargetArgs & SessionArgs & { messages?: unknown },
	onEvent: (message: SessionMessage) => void
): Promise<DuplexHandle> {
	const id = await invoke<string>('grpc_stream_open', { ...args, onEvent: new Channel(onEvent) });
	return new DuplexHandle(id);
}

export async function wsConnect(
	args: Omit<SessionArgs, keyof RouteArgs> & { url: string },
	onEvent: (message: SessionMessage) => void
): Promise<DuplexHandle> {
	const id = await invoke<string>('ws_connect', { ...args, onEvent: new Channel(onEvent) });
	return new DuplexHandle(id);
}

// ---------------------------------------------------------------- collections and data

/** With `unreadable`, files that do not load come too, each with its `error`. */
export const listCollections = <T = Answer>(dir: string, unreadable = false) => invoke<T>('list_collections', { dir, unreadable });
export const readCollection = <T = Answer>(path: string) => invoke<T>('read_collection', { path });
/** The collection with the stamp of its file as read, for the save made over it to hand back. */
export const readCollectionStamped = <T = Answer>(path: string) => invoke<{ collection: T; stamp: string }>('read_collection', { path, stamped: true });
/**
 * Saves the collection file at `path`, which lies directly in the project folder `workspaceDir`;
 * the native side refuses any other place. With `stamp`, the file as read, a file changed since
 * is refused; answers the new stamp.
 */
export function writeCollection(workspaceDir: string, path: string, collection: unknown, stamp?: string): Promise<string> {
	const folder = `${workspaceDir.replace(/\/+$/, '')}/`;
	const name = path.startsWith(folder) ? path.slice(folder.length) : path;
	return invoke<string>('write_collection', { workspaceDir, name, collection, stamp });
}
export const deleteCollection = (path: string) => invoke<void>('delete_collection', { path });
/** Creates the project's data folder; answers the path of its database file. */
export const ensureDataDir = (workspaceDir: string) => invoke<string>('ensure_data_dir', { workspaceDir });
/** A path the send would refuse to read from the project: `outside` when it leads out, links included. */
export interface ProjectFileRefusal {
	path: string;
	outside: boolean;
	refusal: string;
}
/** Of `paths` (relative to `workspaceDir`), those the send would refuse, as it places them; nothing is read. */
export const projectFileRefusals = (workspaceDir: string, paths: string[]) =>
	invoke<ProjectFileRefusal[]>('project_file_refusals', { workspaceDir, paths });
export const projectTrustGet = (workspaceDir: string) => invoke<boolean>('project_trust_get', { workspaceDir });
export const projectTrustSet = (workspaceDir: string, trusted: boolean) =>
	invoke<null>('project_trust_set', { workspaceDir, trusted });
/** Whether a folder is there, and whether it holds nothing at all (what opening a project makes aside). */
export const projectSurvey = (workspaceDir: string) => invoke<{ exists: boolean; empty: boolean }>('project_survey', { workspaceDir });

// ---------------------------------------------------------------- chains

/** A listing of project documents: the records, and the stamp of each one's file by its name. */
export type Listed<T> = { records: T[]; stamps: Map<string, string> };

/**
 * A listing's rows carry the stamp of their file beside the record's own fields. The stamp is
 * taken off here, the one place a listing comes in, since every command that takes a record back
 * (a run, a save, a send) refuses a field the record does not have.
 */
export async function listed<T>(answer: Promise<unknown>): Promise<Listed<T>> {
	const rows = await answer;
	const records: T[] = [];
	const stamps = new Map<string, string>();
	for (const row of Array.isArray(rows) ? rows : []) {
		if (row === null || typeof row !== 'object' || Array.isArray(row)) continue;
		const { stamp, ...record } = row as Record<string, unknown>;
		if (typeof stamp === 'string' && typeof record.name === 'string') stamps.set(record.name, stamp);
		records.push(record as T);
	}
	return { records, stamps };
}

export const chainsListed = <T = unknown>(workspaceDir: string) => listed<T>(invoke('chains_list', { workspaceDir }));
export const chainsList = async <T = unknown>(workspaceDir: string) => (await chainsListed<T>(workspaceDir)).records;
/** With `stamp`, the file as listed, a chain changed on disk since is refused; answers the new stamp. */
export const chainWrite = (workspaceDir: string, chain: unknown, stamp?: string) =>
	invoke<string>('chain_write', { workspaceDir, chain, stamp });
export const chainDelete = (workspaceDir: string, name: string) =>
	invoke<void>('chain_delete', { workspaceDir, name });

export interface RunChainArgs {
	chain: unknown;
	targetNode?: string | null;
	onlyTarget?: boolean;
	stepDelayMs?: number | null;
	envVariables?: TextMap | null;
	workspaceDir?: string | null;
	projectId?: string | null;
}

/** Runs a chain; the native command needs an event channel. A structured failure rejects as `ChainRunFailure`. */
export async function runChain<T = Answer>(args: RunChainArgs, onEvent: (event: unknown) => void): Promise<T> {
	const call: Record<string, unknown> = { ...args, onlyTarget: args.onlyTarget ?? false, onEvent: new Channel(onEvent) };
	try {
		return await invoke<T>('run_chain', call);
	} catch (reason) {
		throw toChainRunFailure(reason);
	}
}

// ---------------------------------------------------------------- providers, overlays, mock, spec

export const providersList = <T = Answer>(workspaceDir: string) => invoke<T>('providers_list', { workspaceDir });
export const providerWrite = (workspaceDir: string, stem: string, config: unknown) =>
	invoke<void>('provider_write', { workspaceDir, stem, config });
export const providerDelete = (workspaceDir: string, stem: string) =>
	invoke<void>('provider_delete', { workspaceDir, stem });
export const overlaysList = <T = Answer>(workspaceDir: string) => invoke<T>('overlays_list', { workspaceDir });
export const overlayWrite = (workspaceDir: string, stem: string, overlays: unknown, stamp?: string) =>
	invoke<string>('overlay_write', { workspaceDir, stem, overlays, stamp });
export const overlayDelete = (workspaceDir: string, stem: string) =>
	invoke<void>('overlay_delete', { workspaceDir, stem });

export const mockStart = <T = Answer>(providerId: string, providerName: string, document: unknown, options: unknown) =>
	invoke<T>('mock_start', { providerId, providerName, document, options });
/** The new endpoint count, or null when no mock runs for the provider. */
export const mockPublish = (providerId: string, document: unknown) =>
	invoke<number | null>('mock_publish', { providerId, document });
/** True when a mock runs for the provider. */
export const mockSetBodies = (providerId: string, bodies: unknown) =>
	invoke<boolean>('mock_set_bodies', { providerId, bodies });
export const mockStatus = <T = Answer>() => invoke<T>('mock_status');
export const mockStop = (providerId: string) => invoke<void>('mock_stop', { providerId });

// With the project's folder, files a spec refers to must stay inside it (or inside the spec's own folder for one picked elsewhere).
export const resolveSpec = <T = Answer>(location: string, workspaceDir: string | null = null) =>
	invoke<T>('resolve_spec', { location, workspaceDir });
export const resolveSpecDocument = <T = Answer>(document: unknown) => invoke<T>('resolve_spec_document', { document });
export const specLocalRefs = <T = Answer>(location: string, workspaceDir: string | null = null) =>
	invoke<T>('spec_local_refs', { location, workspaceDir });
export const discoverSpecs = <T = Answer>(baseUrl: string, headers: TextMap | null) =>
	invoke<T>('discover_specs', { baseUrl, headers });

// ---------------------------------------------------------------- schema probes

export const grpcReflect = <T = Answer>(target: string, args: unknown, saveTo: string | null) =>
	invoke<T>('grpc_reflect', { target, args, saveTo });
export const grpcDescribeDescriptorSet = <T = Answer>(path: string, workspaceDir: string | null) =>
	invoke<T>('grpc_describe_descriptor_set', { path, workspaceDir });
export const graphqlIntrospect = <T = Answer>(url: string, args: unknown) =>
	invoke<T>('graphql_introspect', { url, args });
export const mcpListTools = <T = Answer>(url: string, args: unknown) => invoke<T>('mcp_list_tools', { url, args });
export const resolveSchema = <T = Answer>(source: unknown, args: unknown) =>
	invoke<T>('resolve_schema', { source, args });
export const schemaOfDocument = <T = Answer>(document: unknown, source: unknown) =>
	invoke<T>('schema_of_document', { document, source });
export const diffSchemas = <T = Answer>(before: unknown, after: unknown) =>
	invoke<T>('diff_schemas', { before, after });

// ---------------------------------------------------------------- scripts and import

export interface ScriptRunContext {
	request?: string | null;
	response?: string | null;
}
export const scriptRun = <T = Answer>(args: {
	phase: string;
	source: string;
	vars: TextMap;
	env: TextMap;
	projectId?: string | null;
	context?: ScriptRunContext | null;
	workspaceDir?: string | null;
}) => invoke<T>('script_run', args);
export const scriptsList = <T = Answer>(workspaceDir: string) => invoke<T>('scripts_list', { workspaceDir });
export const scriptRead = (workspaceDir: string, dir: string, name: string) =>
	invoke<string>('script_read', { workspaceDir, dir, name });
export const scriptWrite = (workspaceDir: string, dir: string, name: string, content: string) =>
	invoke<string>('script_write', { workspaceDir, dir, name, content });
export const scriptDelete = (workspaceDir: string, dir: string, name: string) =>
	invoke<void>('script_delete', { workspaceDir, dir, name });
export const scriptWriteDeclarations = (workspaceDir: string, content: string) =>
	invoke<string>('script_write_declarations', { workspaceDir, content });

/** `workspaceDir`: the project the files an import names must stay inside. */
// The project lets an import choose secret names that do not replace the project's own.
// With `keychain` given too, the import stores each credential itself before it leaves its request
// (the answer's `keptSecrets`); without it, the answer's `secrets` are the caller's to store.
const importKeeping = (projectId?: string | null, keychain?: boolean) =>
	projectId ? { projectId, ...(keychain === undefined ? {} : { keychain }) } : {};
export const importCurl = <T = Answer>(input: string, workspaceDir?: string | null, projectId?: string | null, keychain?: boolean) =>
	invoke<T>('import_curl', { input, ...(workspaceDir ? { workspaceDir } : {}), ...importKeeping(projectId, keychain) });
export const importHar = <T = Answer>(path: string, projectId?: string | null, keychain?: boolean) =>
	invoke<T>('import_har', { path, ...importKeeping(projectId, keychain) });
export const importPostman = <T = Answer>(path: string, workspaceDir?: string | null, projectId?: string | null, keychain?: boolean) =>
	invoke<T>('import_postman', { path, ...(workspaceDir ? { workspaceDir } : {}), ...importKeeping(projectId, keychain) });

// ---------------------------------------------------------------- secrets

/** Answers `{ store: 'encrypted' }` when a value meant for the keychain went to the encrypted file. */
export const secretSet = (projectId: string, key: string, value: string, keychain: boolean) =>
	invoke<{ store: 'encrypted' } | null | undefined>('secret_set', { projectId, key, value, keychain });
/** The store a secret meant for the keychain goes to now: the encrypted file where no keychain answers. */
export const secretStore = () => invoke<'keychain' | 'encrypted'>('secret_store');
export const secretDelete = (projectId: string, key: string) => invoke<void>('secret_delete', { projectId, key });
export const appSecretGet = (key: string) => invoke<string | null>('app_secret_get', { key });
export const appSecretSet = (key: string, value: string) => invoke<void>('app_secret_set', { key, value });
export const appSecretDelete = (key: string) => invoke<void>('app_secret_delete', { key });

// ---------------------------------------------------------------- skills

export const installSkill = <T = Answer>(target: string) => invoke<T>('install_skill', { target });
export const skillStatus = <T = Answer>(target: string) => invoke<T>('skill_status', { target });
export const skillMarkdown = () => invoke<string>('skill_markdown');

// ---------------------------------------------------------------- auth

export interface AuthProviderArgs {
	workspaceDir: string;
	projectId: string;
	providerName: string;
}

export const authListed = <T = unknown>(workspaceDir: string) => listed<T>(invoke('auth_list', { workspaceDir }));
export const authList = async <T = unknown>(workspaceDir: string) => (await authListed<T>(workspaceDir)).records;
/** `previousName`: the name the provider had before this save, when it is a rename. */
export const authWriteProvider = (workspaceDir: string, provider: unknown, previousName: string | null = null, stamp?: string) =>
	invoke<string>('auth_write_provider', { workspaceDir, provider, previousName, stamp });
export const authDeleteProvider = (workspaceDir: string, name: string) =>
	invoke<void>('auth_delete_provider', { workspaceDir, name });
export const authReadScript = (workspaceDir: string, relPath: string) =>
	invoke<string>('auth_read_script', { workspaceDir, relPath });
export const authWriteScript = (workspaceDir: string, relPath: string, content: string) =>
	invoke<void>('auth_write_script', { workspaceDir, relPath, content });

type WithSender = AuthProviderArgs & { envVariables: TextMap | null; sender: string | null };

export const authTest = <T = Answer>(args: WithSender & { org: string | null }) => invoke<T>('auth_test', args);
export const authClaims = <T = Answer>(args: WithSender & { org: string | null }) => invoke<T>('auth_claims', args);
export const authToken = <T = Answer>(args: WithSender) => invoke<T>('auth_token', args);
/** A send's reply without the credentials it carried, in any encoding the peer echoed them. */
export const hideSentCredentials = <T = Answer>(args: { response: unknown; workspaceDir: string | null; projectId: string | null; providerName: string | null }) =>
	invoke<T>('hide_sent_credentials', args);
export const authListOrgs = <T = Answer>(args: AuthProviderArgs & { sender: string | null }) =>
	invoke<T>('auth_list_orgs', args);
export const authListClerkUsers = <T = Answer>(args: AuthProviderArgs) => invoke<T>('auth_list_clerk_users', args);
export const authListSupabaseUsers = <T = Answer>(args: AuthProviderArgs) =>
	invoke<T>('auth_list_supabase_users', args);
export const authListFirebaseUsers = <T = Answer>(args: AuthProviderArgs) =>
	invoke<T>('auth_list_firebase_users', args);
export const authListAuth0Users = <T = Answer>(args: AuthProviderArgs) => invoke<T>('auth_list_auth0_users', args);
export const authListOidcSenders = <T = Answer>(args: AuthProviderArgs & { envVariables: TextMap | null }) =>
	invoke<T>('auth_list_oidc_senders', args);
export const authDiscoverOidc = <T = Answer>(issuer: string) => invoke<T>('auth_discover_oidc', { issuer });
export const authBeginAuthorization = <T = Answer>(args: WithSender) => invoke<T>('auth_begin_authorization', args);
export const authBeginDeviceAuthorization = <T = Answer>(args: WithSender) =>
	invoke<T>('auth_begin_device_authorization', args);

type AwaitArgs = { flowId: string; workspaceDir: string; providerName: string; sender: string | null };
export const authAwaitAuthorization = <T = Answer>(args: AwaitArgs) => invoke<T>('auth_await_authorization', args);
export const authAwaitDeviceAuthorization = <T = Answer>(args: AwaitArgs) =>
	invoke<T>('auth_await_device_authorization', args);
/** True when a pending sign-in was dropped or its loopback listener was woken; `redirectUri` is null for a device sign-in. */
export const authCancelAuthorization = (flowId: string, redirectUri: string | null) =>
	invoke<boolean>('auth_cancel_authorization', { flowId, redirectUri });

// ---------------------------------------------------------------- route matchers and themes

export const routeMatchersListed = <T = unknown>(workspaceDir: string) =>
	listed<T>(invoke('route_matchers_list', { workspaceDir }));
export const routeMatchersList = async <T = unknown>(workspaceDir: string) => (await routeMatchersListed<T>(workspaceDir)).records;
/** `previousName`: the name before a rename, so the file both names share is replaced, not refused. */
export const routeMatcherWrite = (workspaceDir: string, matcher: unknown, previousName: string | null = null, stamp?: string) =>
	invoke<string>('route_matcher_write', { workspaceDir, matcher, previousName, stamp });
export const routeMatcherDelete = (workspaceDir: string, name: string) =>
	invoke<void>('route_matcher_delete', { workspaceDir, name });
export const routeParseGateway = <T = Answer>(matcher: unknown) => invoke<T>('route_parse_gateway', { matcher });
export const routePreview = <T = Answer>(matcher: unknown, binding: unknown, requests: unknown) =>
	invoke<T>('route_preview', { matcher, binding, requests });
/** The host[:port] each URL connects to once `variables` fill it, read by the engine's URL reader; null where it cannot tell. */
export const urlHosts = (urls: string[], variables: Record<string, string>) => invoke<(string | null)[]>('url_hosts', { urls, variables });
/** Those of `names` whose placeholder sits in some URL's authority, as the engine's URL reader delimits it. */
export const urlHostNames = (urls: string[], names: string[]) => invoke<string[]>('url_host_names', { urls, names });
/** Those of `names` whose values are credentials, by the native rule every import and the backup ask. */
export const credentialNames = (names: string[]) => invoke<string[]>('credential_names', { names });
/** Where a text holds a credential or personal data, in the page's string indices. */
export interface CredentialSpan {
	at: number;
	length: number;
	kind: string;
}
export interface CredentialSpansAnswer {
	spans: CredentialSpan[][];
	random: boolean[];
	names: string[];
}
/** For each text what the native rule finds in it by shape, and those of `names` that are credentials, in one call. */
export const credentialSpans = (texts: string[], names: string[] = []) => invoke<CredentialSpansAnswer>('credential_spans', { texts, names });

export const themesList = <T = Answer>(workspaceDir: string) => invoke<T>('themes_list', { workspaceDir });
export const themeWrite = (workspaceDir: string, theme: unknown) => invoke<void>('theme_write', { workspaceDir, theme });
export const themeDelete = (workspaceDir: string, id: string) => invoke<void>('theme_delete', { workspaceDir, id });

// ---------------------------------------------------------------- windows and dock

export const openPanelWindow = (panelId: string) => invoke<void>('open_panel_window', { panelId });
export const closePanelWindow = (panelId: string) => invoke<void>('close_panel_window', { panelId });
export const openMainWindow = () => invoke<void>('open_main_window');
export const setDockProjects = (projects: { id: string; name: string }[]) =>
	invoke<void>('set_dock_projects', { projects: projects.slice(0, 10).map(({ id, name }) => ({ id, name })) });

// ---------------------------------------------------------------- cloud sync and tunnels

export const syncStatus = <T = Answer>() => invoke<T>('sync_status');
export const syncLogin = <T = Answer>() => invoke<T>('sync_login');
export const syncLoginCancel = () => invoke<void>('sync_login_cancel');
export const syncDisconnect = () => invoke<void>('sync_disconnect');
export const syncListRemoteWorkspaces = <T = Answer>() => invoke<T>('sync_list_remote_workspaces');
export const syncSettingsFetch = <T = Answer>() => invoke<T>('sync_settings_fetch');
export const syncConnect = <T = Answer>(deviceToken: string) => invoke<T>('sync_connect', { deviceToken });
export const syncGetBinding = <T = Answer>(workspaceDir: string) => invoke<T>('sync_get_binding', { workspaceDir });
export const syncPush = <T = Answer>(workspaceDir: string) => invoke<T>('sync_push', { workspaceDir });
export const syncPull = <T = Answer>(workspaceDir: string) => invoke<T>('sync_pull', { workspaceDir });
export const syncBindWorkspace = (workspaceDir: string, remoteWorkspaceId: string, remoteWorkspaceName: string) =>
	invoke<void>('sync_bind_workspace', { workspaceDir, remoteWorkspaceId, remoteWorkspaceName });
export const syncPullDocument = <T = Answer>(workspaceDir: string, kind: string, name: string) =>
	invoke<T>('sync_pull_document', { workspaceDir, kind, name });
export const syncOverwriteDocument = <T = Answer>(workspaceDir: string, kind: string, name: string) =>
	invoke<T>('sync_overwrite_document', { workspaceDir, kind, name });
export const syncDeleteRemoteDocument = <T = Answer>(workspaceDir: string, kind: string, name: string) =>
	invoke<T>('sync_delete_remote_document', { workspaceDir, kind, name });
export const syncSettingsBackup = (doc: unknown) => invoke<number>('sync_settings_backup', { doc });
export const syncPushRequestHistory = (remoteWorkspaceId: string, entries: unknown[]) =>
	invoke<number>('sync_push_request_history', { remoteWorkspaceId, entries });
export const syncPushChainRuns = (remoteWorkspaceId: string, runs: unknown[]) =>
	invoke<number>('sync_push_chain_runs', { remoteWorkspaceId, runs });
export const syncPushContractDrift = (remoteWorkspaceId: string, findings: unknown[]) =>
	invoke<number>('sync_push_contract_drift', { remoteWorkspaceId, findings });

export const tunnelStart = <T = Answer>(port: number, label: string | null) => invoke<T>('tunnel_start', { port, label });
export const tunnelStop = (id: string) => invoke<void>('tunnel_stop', { id });
export const tunnelStatus = <T = Answer>() => invoke<T>('tunnel_status');
export const tunnelListRemote = <T = Answer>() => invoke<T>('tunnel_list_remote');

// ---------------------------------------------------------------- agent gateway

export const mcpStart = <T = Answer>(port: number, token: string) => invoke<T>('mcp_start', { port, token });
export const mcpConfigure = (approvalTimeoutSecs: number) => invoke<void>('mcp_configure', { approvalTimeoutSecs });
export const mcpStop = () => invoke<void>('mcp_stop');
export const mcpStatus = <T = Answer>() => invoke<T>('mcp_status');
export const mcpTools = <T = Answer>() => invoke<T>('mcp_tools');
export const mcpReply = (id: string, result: unknown, error: string | null) =>
	invoke<void>('mcp_reply', { id, result, error });
export interface McpPublishResult {
	accepted: number;
	rejected: { name: string; reason: string }[];
}
export const mcpPublish = (tools: unknown) => invoke<McpPublishResult>('mcp_publish', { tools });
// `input` is the JSON text itself.
export const jqEval = <T = Answer>(input: string, filters: string[]) => invoke<T>('jq_eval', { input, filters });

// ---------------------------------------------------------------- notifications

export const notificationSend = (title: string, body: string, target: string | null) =>
	invoke<boolean>('notification_send', { title, body, target });
export const notificationStatus = <T = Answer>() => invoke<T>('notification_status');
export const notificationRequestPermission = <T = Answer>() => invoke<T>('notification_request_permission');
export const openNotificationSettings = () => invoke<void>('open_notification_settings');

// ---------------------------------------------------------------- file dialogs

interface DialogSpec {
	title: string;
	filter?: { name: string; extensions: string[] };
	directory?: boolean;
}

export const FILE_DIALOGS = {
	proto: { title: 'Import .proto', filter: { name: 'Protocol Buffers', extensions: ['proto'] } },
	openapi: { title: 'Open OpenAPI document', filter: { name: 'OpenAPI', extensions: ['json', 'yaml', 'yml'] } },
	har: { title: 'Import HAR archive', filter: { name: 'HAR', extensions: ['har', 'json'] } },
	postman: { title: 'Import Postman collection', filter: { name: 'Postman collection', extensions: ['json'] } },
	body: { title: 'Choose file to send' },
	workspace: { title: 'Open workspace folder', directory: true }
} satisfies Record<string, DialogSpec>;

export type FileDialogKind = keyof typeof FILE_DIALOGS;

let pickerFolder: () => string | null = () => null;
let pickerProject: () => string | null = () => null;

/** Where the file pickers open: the project folder, when there is one. A folder picker opens in the home folder. */
export function setPickerFolder(folder: () => string | null): void {
	pickerFolder = folder;
}

/** The project a picked file is remembered for: the folder a send names as its project. */
export function setPickerProject(project: () => string | null): void {
	pickerProject = project;
}

/** The open dialog, single selection: the chosen path, or null when cancelled. */
export async function pickFile(kind: FileDialogKind): Promise<string | null> {
	const spec: DialogSpec = FILE_DIALOGS[kind];
	const options: Record<string, unknown> = { title: spec.title, multiple: false, directory: spec.directory ?? false };
	if (spec.filter) options.filters = [spec.filter];
	const folder = spec.directory ? null : pickerFolder();
	if (folder) options.defaultPath = folder;
	// The native side remembers a picked file for this project, so a request of it may send the file from outside it.
	const project = spec.directory ? null : pickerProject();
	if (project) options.project = project;
	const answer = await invoke<unknown>('plugin:dialog|open', { options });
	return typeof answer === 'string' ? answer : null;
}

/** The save dialog: the chosen path, or null when dismissed. */
export async function pickSavePath(title: string, defaultPath: string): Promise<string | null> {
	const answer = await invoke<unknown>('plugin:dialog|save', { options: { title, defaultPath } });
	return typeof answer === 'string' ? answer : null;
}

// ---------------------------------------------------------------- application events

export interface McpCall {
	id: string;
	kind: 'tool' | 'resource.list' | 'resource.read';
	name: string;
	args: unknown;
	client: string;
	clientVersion: string | null;
	session: string | null;
}

/** The application events the page listens to, with their payloads. */
export interface AppEvents {
	'mcp:call': McpCall;
	'mcp:call-expired': { id: string };
	tunnel: unknown[];
	'tunnel-error': TunnelError;
	menu: string;
	'notification-click': string;
	'panel-state': unknown;
	'panel-sync-request': unknown;
	'panel-closed': unknown;
	'panel-claim': unknown;
	/** A window stored a project's environments: `projectId`, and the sending window's `from`. */
	'environments-saved': unknown;
	/** The native gate held a project's code: the folder, and what was held in words. */
	'project-trust-asked': { workspaceDir?: unknown; held?: unknown } | null;
	/** Another window restarts the app: this window, by its label, asks about its unsaved tabs. */
	'restart-asked': { id: string; label: string };
	/** A window's answer to "restart-asked": whether its tabs were saved or let go. */
	'restart-answered': { id: string; label: string; ok: boolean };
}

export function onAppEvent<K extends keyof AppEvents>(name: K, handler: (payload: AppEvents[K]) => void): () => void {
	return listen<AppEvents[K]>(name, handler);
}

/** The payload of "tunnel-error": the tunnel that ended for good and why. */
export interface TunnelError {
	id: string;
	label: string;
	error: string;
}

/** What a "tunnel-error" event shows: the toast text and the notification. */
export function tunnelErrorTexts(payload: TunnelError) {
	const label = payload.label === '' ? 'port tunnel' : payload.label;
	return {
		toast: `Tunnel "${label}" disconnected: ${payload.error}`,
		notification: {
			kind: 'tunnelDrop' as const,
			title: `Tunnel "${label}" disconnected`,
			body: 'Your localhost is no longer reachable through it. Open Morvane to reconnect.'
		}
	};
}

/** A native yes/no question; true when the user agreed. */
export async function confirmDialog(message: string, title = 'Morvane'): Promise<boolean> {
	return (await invoke<unknown>('plugin:dialog|message', { message, title, buttons: 'OkCancel' })) === true;
}

/** A native message with one button. */
export async function messageDialog(message: string, title = 'Morvane'): Promise<void> {
	await invoke<unknown>('plugin:dialog|message', { message, title, buttons: 'Ok' });
}

/** Opens an address in the system's web browser. */
export const openUrl = (url: string) => invoke<void>('plugin:opener|open_url', { url });

/** A native question with buttons of its own: the index of the one chosen, null when dismissed. */
export async function choiceDialog(message: string, choices: string[], title = 'Morvane'): Promise<number | null> {
	const chosen = await invoke<unknown>('plugin:dialog|choose', { message, title, choices });
	return typeof chosen === 'number' ? chosen : null;
}
