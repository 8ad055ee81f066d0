// How the request text editor sends a block: the page's send road sets the runner.
import type { Request } from '$lib/tabs/request';

export type BlockRunner = (request: Request) => void;

let runner: BlockRunner | null = null;

export function setBlockRunner(next: BlockRunner | null): void {
	runner = next;
}

/** False while no send road is on the page. */
export function runBlockRequest(request: Request): boolean {
	if (!runner) return false;
	runner(request);
	return true;
}
