// Find in response: non-overlapping matches over lines, and marking them in escaped HTML.
export const MAX_MATCHES = 5_000;
export const HIGHLIGHT_LIMIT = 4_000_000;

export interface Match {
	line: number;
	start: number;
	end: number;
}

// A side whose lower-case form changes length is compared as it is, so offsets stay true.
const folded = (text: string) => {
	const lower = text.toLowerCase();
	return lower.length === text.length ? lower : text;
};

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

export function findMatches(lines: readonly string[], query: string, caseSensitive: boolean, cap = MAX_MATCHES) {
	const matches: Match[] = [];
	if (query === '') return { matches, capped: false };
	if (!caseSensitive && lines.some((l) => l.length > HIGHLIGHT_LIMIT) && folded(query).length === query.length) {
		// Lower-casing a copy of a huge text costs about a second per keystroke; the engine's own
		// case-insensitive search reads it in place.
		const pattern = new RegExp(escapeRegExp(query), 'gi');
		for (let line = 0; line < lines.length; line++) {
			pattern.lastIndex = 0;
			for (let hit = pattern.exec(lines[line]!); hit; hit = pattern.exec(lines[line]!)) {
				if (matches.length >= cap) return { matches, capped: true };
				matches.push({ line, start: hit.index, end: hit.index + hit[0].length });
			}
		}
		return { matches, capped: false };
	}
	const needle = caseSensitive ? query : folded(query);
	for (let line = 0; line < lines.length; line++) {
		const hay = caseSensitive ? lines[line]! : folded(lines[line]!);
		let at = hay.indexOf(needle);
		while (at >= 0) {
			if (matches.length >= cap) return { matches, capped: true };
			matches.push({ line, start: at, end: at + needle.length });
			at = hay.indexOf(needle, at + needle.length);
		}
	}
	return { matches, capped: false };
}

/** "{i} of {n}" with "+" when capped, or "No results". */
export const matchCount = (index: number, total: number, capped: boolean) =>
	total === 0 ? 'No results' : `${index + 1} of ${total}${capped ? '+' : ''}`;

export const wrapIndex = (index: number, total: number) => (total === 0 ? 0 : ((index % total) + total) % total);

/**
 * Wraps the characters of `ranges` (offsets into the unescaped text) in marks; tags and entities
 * of the HTML are copied whole, and a mark is closed around every tag it would cross.
 */
export function markHtml(html: string, ranges: { start: number; end: number; active?: boolean }[]): string {
	if (ranges.length === 0) return html;
	let out = '';
	let offset = 0;
	let r = 0;
	let open = false;
	const openTag = (active: boolean | undefined) => (active ? '<mark class="find-active" data-active>' : '<mark>');
	let i = 0;
	while (i < html.length) {
		if (html[i] === '<') {
			const close = html.indexOf('>', i);
			const tag = html.slice(i, close < 0 ? html.length : close + 1);
			if (open) out += '</mark>' + tag + openTag(ranges[r]?.active);
			else out += tag;
			i += tag.length;
			continue;
		}
		let unit = html[i]!;
		if (unit === '&') {
			const semi = html.indexOf(';', i);
			if (semi > i && semi - i < 12) unit = html.slice(i, semi + 1);
		}
		while (r < ranges.length && ranges[r]!.end <= offset) {
			if (open) {
				out += '</mark>';
				open = false;
			}
			r += 1;
		}
		const range = ranges[r];
		if (!open && range && offset >= range.start && offset < range.end) {
			out += openTag(range.active);
			open = true;
		}
		out += unit;
		i += unit.length;
		offset += 1;
		if (open && range && offset >= range.end) {
			out += '</mark>';
			open = false;
			r += 1;
		}
	}
	if (open) out += '</mark>';
	return out;
}
