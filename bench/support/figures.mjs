// How the page benchmarks sum up their rounds.

/**
 * The mean of the middle half of the values (the quarter at each end left out). Times painted
 * on the page fall on the display's frame grid, so their median jumps by a whole frame between
 * runs; this mean moves smoothly and still drops the rounds a burst of load spoiled.
 */
export function middleMean(values) {
	const sorted = [...values].sort((a, b) => a - b);
	const cut = Math.floor(sorted.length / 4);
	const middle = sorted.slice(cut, sorted.length - cut);
	return middle.reduce((sum, x) => sum + x, 0) / middle.length;
}
