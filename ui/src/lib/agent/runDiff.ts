// The body comparison of two stored run bodies: the shared line diff, folded to context and cut
// to a page of rendered lines.
import { diffLines, withContext } from '$lib/bodyview/diff';

export const MAX_LINES = 200;

export interface BodyComparison {
	compared: true;
	identical: boolean;
	added: number;
	removed: number;
	degraded: string | null;
	truncated: boolean;
	lines: string[];
	linesOmitted: number;
}

export const NO_BODY = 'one of the runs has no stored body (body recording was off, or the send failed before a response)';

const grouped = (n: number) => n.toLocaleString('en-US');

export function compareBodies(base: string, run: string, truncated: boolean): BodyComparison | { compared: false; reason: string } {
	if (base === '' || run === '') return { compared: false, reason: NO_BODY };
	const diff = diffLines(base, run);
	const identical = diff.added === 0 && diff.removed === 0;
	const rendered = identical
		? []
		: withContext(diff.rows).map((item) =>
				item.kind === 'gap'
					? `… ${item.count} unchanged line${item.count === 1 ? '' : 's'}`
					: item.kind === 'add'
						? `+ ${item.text}`
						: item.kind === 'del'
							? `- ${item.text}`
							: `  ${item.text}`
			);
	const degraded = diff.unaligned
		? `The changed region is ${grouped(diff.unaligned[0])} × ${grouped(diff.unaligned[1])} lines — too large to align exactly, so it is shown as one replaced block.`
		: null;
	return {
		compared: true,
		identical,
		added: diff.added,
		removed: diff.removed,
		degraded,
		truncated,
		lines: rendered.slice(0, MAX_LINES),
		linesOmitted: Math.max(0, rendered.length - MAX_LINES)
	};
}
