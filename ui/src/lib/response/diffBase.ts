// What the Diff tab compares the body with: the chosen base's baseline, or the text shown instead.
import { relativeTime } from '$lib/history/runFilter';
import type { EndpointExample } from '$lib/send/overlays';
import type { SendResponse, SpecConformance } from '$lib/send/types';

export type DiffBaseId = 'example' | 'saved' | 'passing' | 'environment';

export const DIFF_BASES: { id: DiffBaseId; label: string }[] = [
	{ id: 'example', label: 'Spec example' },
	{ id: 'saved', label: 'Saved example' },
	{ id: 'passing', label: 'Last passing run' },
	{ id: 'environment', label: 'Another environment' }
];

/** Run history keeps this many characters of a body. */
export const SNIPPET_CHARS = 2000;

export const diffBaseOf = (stored: string | null | undefined): DiffBaseId =>
	DIFF_BASES.find((b) => b.id === stored)?.id ?? 'example';

export const ageText = (ts: number | null | undefined, now: number) =>
	ts == null || !Number.isFinite(ts) ? 'an unknown time ago' : relativeTime(ts, now);

export interface DiffBaseInputs {
	base: DiffBaseId;
	spec: SpecConformance | null;
	examples: EndpointExample[];
	exampleName: string | null;
	passing: { loading: boolean; row: { ts: number; body_snippet: string } | null };
	environment: { name: string | null; sending: boolean; outcome: { response: SendResponse | null; error: string | null } | null };
	now: number;
}

export interface DiffBaseView {
	/** Null shows `empty` in place of the comparison. */
	baseline: string | null;
	empty: string;
	label: string;
	note: string;
	/** The body is cut to this many characters before comparing, when set. */
	clipTo: number | null;
}

const none = (empty: string, label = ''): DiffBaseView => ({ baseline: null, empty, label, note: '', clipTo: null });

/** The saved example the view names, else the first. */
export const chosenExample = (examples: EndpointExample[], name: string | null) =>
	examples.find((e) => e.name === name) ?? examples[0] ?? null;

export function resolveDiffBase(input: DiffBaseInputs): DiffBaseView {
	const { spec } = input;
	switch (input.base) {
		case 'example':
			if (!spec) return none("This response didn't come from a spec-bound endpoint, so there is no declared example to compare with.");
			if (spec.example == null) return none('The spec declares no example (and no schema to synthesise one from) for this status.');
			return {
				baseline: spec.example,
				empty: '',
				label: 'the spec example',
				note: "The baseline is what the spec promises, not something that was ever returned — differences here are contract drift, not a regression.",
				clipTo: null
			};
		case 'saved': {
			const example = chosenExample(input.examples, input.exampleName);
			if (!example) return none('No examples saved on this endpoint yet — the Body tab\'s Save as example keeps one.');
			return {
				baseline: example.body,
				empty: '',
				label: `the saved example "${example.name}"`,
				note: `Saved ${ageText(example.savedAt, input.now)}, status ${example.status}.`,
				clipTo: null
			};
		}
		case 'passing': {
			if (!spec) return none('Run history is matched by method + URL from a spec-bound endpoint; this response has none.');
			if (input.passing.loading) return none('Looking…');
			const row = input.passing.row;
			if (!row)
				return none(
					"No earlier run of this endpoint both returned 2xx and passed its tests (or response bodies aren't being recorded — Settings → History)."
				);
			return {
				baseline: row.body_snippet,
				empty: '',
				label: 'the last passing run',
				note: `From ${ageText(row.ts, input.now)}. Run history keeps only the first 2,000 characters of a body, so both sides are clipped to that.`,
				clipTo: row.body_snippet.length >= SNIPPET_CHARS ? SNIPPET_CHARS : null
			};
		}
		case 'environment': {
			const { name, sending, outcome } = input.environment;
			if (!name || sending || !outcome) return none('');
			const label = `the response from ${name}`;
			if (outcome.error != null || !outcome.response) return none(outcome.error ?? 'No response.', label);
			return {
				baseline: outcome.response.body,
				empty: '',
				label,
				note: `Re-sent through the same send path with ${name}'s variables — status ${outcome.response.status}.`,
				clipTo: null
			};
		}
	}
}

export const sendThereText = (sending: boolean, sent: boolean) => (sending ? 'Sending…' : sent ? 'Send again' : 'Send there');
