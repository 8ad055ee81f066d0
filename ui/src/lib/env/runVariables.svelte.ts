// Values a send stored for later sends (a test script's stored token), kept for the open project
// until it closes. Never written anywhere: such a value is usually a credential.

export interface RunVariable {
	value: string;
	/** The request whose reply the value came from. */
	from: string;
}

export class RunVariables {
	#project: string | null = null;
	entries = $state<Record<string, RunVariable>>(Object.create(null));

	/** Keeps what a send of `from` stored; a value of another project replaces the whole layer. */
	keep(project: string | null, from: string, values: Record<string, string>): void {
		if (project !== this.#project) this.clear();
		this.#project = project;
		const next: Record<string, RunVariable> = Object.assign(Object.create(null), this.entries);
		for (const name of Object.keys(values)) {
			if (!Object.hasOwn(values, name)) continue;
			next[name] = { value: values[name]!, from };
		}
		this.entries = next;
	}

	/** `environment` with what sends of `project` stored laid over it: what a later send reads. */
	over(environment: Record<string, string>, project: string | null): Record<string, string> {
		const names = Object.keys(this.entries);
		if (project === null || project !== this.#project || names.length === 0) return environment;
		const out: Record<string, string> = Object.assign(Object.create(null), environment);
		for (const name of names) out[name] = this.entries[name]!.value;
		return out;
	}

	clear(): void {
		this.#project = null;
		this.entries = Object.create(null);
	}
}

export const runVariables = new RunVariables();
