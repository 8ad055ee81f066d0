// Version order for the update checks: three numeric parts, then the pre-release.

function split(version: string): { core: number[]; pre: string[] } {
	let text = version.trim();
	if (text.startsWith('v')) text = text.slice(1);
	const dash = text.indexOf('-');
	const core = (dash < 0 ? text : text.slice(0, dash)).split('.');
	const numbers = [0, 1, 2].map((i) => {
		const n = Number.parseInt(core[i] ?? '', 10);
		return Number.isNaN(n) ? 0 : n;
	});
	return { core: numbers, pre: dash < 0 ? [] : text.slice(dash + 1).split('.') };
}

const numeric = (part: string) => /^\d+$/.test(part);

function comparePart(a: string, b: string): number {
	if (numeric(a) && numeric(b)) return Math.sign(Number(a) - Number(b));
	if (numeric(a) !== numeric(b)) return numeric(a) ? -1 : 1;
	return a < b ? -1 : a > b ? 1 : 0;
}

/** Negative when `a` is the lower version, positive when it is the higher one, else 0. */
export function compareVersions(a: string, b: string): number {
	const x = split(a);
	const y = split(b);
	for (let i = 0; i < 3; i++) if (x.core[i] !== y.core[i]) return Math.sign(x.core[i]! - y.core[i]!);
	if (x.pre.length === 0 || y.pre.length === 0) return Math.sign(y.pre.length - x.pre.length) || 0;
	for (let i = 0; i < Math.min(x.pre.length, y.pre.length); i++) {
		const order = comparePart(x.pre[i]!, y.pre[i]!);
		if (order !== 0) return order;
	}
	return Math.sign(x.pre.length - y.pre.length);
}
