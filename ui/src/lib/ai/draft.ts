import type { Request } from '$lib/tabs/request';

export interface DraftedBody {
	contentType: string;
	content: string;
}

export interface DraftedRequest {
	name: string;
	method: string;
	url: string;
	query: Record<string, string>;
	headers: Record<string, string>;
	body: DraftedBody | null;
	/** What the native side left out because the tool's schema does not allow it. */
	dropped?: string[];
}

const METHODS = ['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'];

/** A drafted request as an unsaved request: nothing is sent until the user presses Send. */
export function draftedToRequest(drafted: DraftedRequest): Request {
	// The model may write a method in any case; "post" means POST, not a GET.
	const method = drafted.method.trim().toUpperCase();
	const request: Request = {
		name: drafted.name.trim() || 'Drafted request',
		protocol: 'http',
		method: METHODS.includes(method) ? method : 'GET',
		url: drafted.url
	};
	if (Object.keys(drafted.query).length > 0) request.query = { ...drafted.query };
	if (Object.keys(drafted.headers).length > 0) request.headers = { ...drafted.headers };
	if (drafted.body) request.body = { contentType: drafted.body.contentType, content: drafted.body.content };
	return request;
}
