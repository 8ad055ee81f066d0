// The files a request sends as its body or as multipart parts: choosing one in the file picker,
// and finding which one a send refused because it lies outside the project.
import { pickFile } from '$lib/ipc';
import type { Request } from '$lib/tabs/request';

/** The file body, or the multipart part at `index`. */
export type BodyFileField = { part: null } | { part: number };

/** How a chosen file is kept in the request: relative to the project folder inside it, as given outside it. */
export function storedBodyPath(project: string | null, chosen: string): string {
	if (project === null || project === '') return chosen;
	const folder = project.replace(/\/+$/, '');
	if (folder !== '' && chosen.startsWith(`${folder}/`)) return chosen.slice(folder.length + 1);
	return chosen;
}

const REFUSED = / is outside the project; choose the file again to send it$/;
const PREFIX = 'body failed: ';

function fileFields(req: Request): { field: BodyFileField; path: string }[] {
	const body = req.body;
	if (!body) return [];
	if (body.kind === 'file') return [{ field: { part: null }, path: body.filePath ?? '' }];
	if (body.kind !== 'multipart') return [];
	return (body.parts ?? []).flatMap((part, index) => (part.kind === 'file' ? [{ field: { part: index }, path: part.filePath ?? '' }] : []));
}

/**
 * The field of `req` whose file a send refused as outside the project: the one naming the refused
 * path, or else the only one whose path has variables, which the send filled. Null for any other error.
 */
export function refusedBodyFile(error: string | null, req: Request | null): BodyFileField | null {
	if (!error || !req || !REFUSED.test(error)) return null;
	const at = error.indexOf(PREFIX);
	if (at < 0) return null;
	const path = error.slice(at + PREFIX.length).replace(REFUSED, '');
	const fields = fileFields(req);
	const named = fields.find((f) => f.path === path);
	if (named) return named.field;
	const filled = fields.filter((f) => f.path.includes('{{'));
	return filled.length === 1 ? filled[0]!.field : null;
}

export function setBodyFile(req: Request, field: BodyFileField, path: string): void {
	const body = req.body;
	if (!body) return;
	if (field.part === null) body.filePath = path;
	else if (body.parts?.[field.part]) body.parts[field.part]!.filePath = path;
}

/** Opens the file picker for `field` and sets its path; false when the user cancelled. */
export async function chooseBodyFile(req: Request, field: BodyFileField, project: string | null, pick = () => pickFile('body')): Promise<boolean> {
	const chosen = await pick();
	if (chosen === null) return false;
	setBodyFile(req, field, storedBodyPath(project, chosen));
	return true;
}
