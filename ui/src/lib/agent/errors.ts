// The error form of tool refusals and the lenient reading of an agent's arguments.

/** A refusal written for the agent: what is wrong and, after " — ", what to do instead. */
export class ToolError extends Error {
	constructor(message: string) {
		super(message);
		this.name = 'ToolError';
	}
}

export type Args = Record<string, unknown>;

/** The arguments as an object; anything else reads as none given. */
export const argsOf = (value: unknown): Args => (isObject(value) ? value : {});

export const isObject = (value: unknown): value is Record<string, unknown> =>
	value !== null && typeof value === 'object' && !Array.isArray(value);

/** A string argument counts only when it is a non-empty string. */
export const str = (args: Args, name: string): string | undefined => {
	const value = args[name];
	return typeof value === 'string' && value !== '' ? value : undefined;
};

/** A trimmed string argument, absent when blank. */
export const text = (args: Args, name: string): string | undefined => {
	const value = str(args, name)?.trim();
	return value ? value : undefined;
};

export const num = (args: Args, name: string): number | undefined => {
	const value = args[name];
	return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
};

/** A limit clamped, not refused; the fallback when absent. */
export const clamped = (args: Args, name: string, fallback: number, min: number, max: number): number =>
	Math.min(max, Math.max(min, Math.trunc(num(args, name) ?? fallback)));

export const missing = (name: string) => new ToolError(`missing required argument: ${name}`);

export const errorMessage = (error: unknown): string => (error instanceof Error ? error.message : String(error));
