// Outside JSON (documents, replies, an agent's arguments) may carry any key. Assigning
// `__proto__` replaces an object's prototype, and walking into it reaches the prototype every
// object shares; `constructor` and `prototype` lead there as well. Copies built from such input
// skip those keys, and walks read own properties only.
const PROTOTYPE_KEYS: ReadonlySet<string> = new Set(['__proto__', 'constructor', 'prototype']);

export const isPlainKey = (key: string): boolean => !PROTOTYPE_KEYS.has(key);

/** The own enumerable entries of an outside object, the prototype keys left out. */
export const plainEntries = <T>(value: Record<string, T>): [string, T][] => Object.entries(value).filter(([key]) => isPlainKey(key));

/** The own property `key` of an outside object; undefined when it has none or `key` is a prototype key. */
export function ownProperty(value: unknown, key: string): unknown {
	if (value === null || typeof value !== 'object' || !isPlainKey(key) || !Object.hasOwn(value, key)) return undefined;
	return (value as Record<string, unknown>)[key];
}
