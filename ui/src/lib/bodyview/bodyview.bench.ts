// What the body views cost on large bodies: `npx vitest bench src/lib/bodyview`.
import { bench, describe } from 'vitest';
import { bodySize, classifyBody } from './classify';
import { diffLines } from './diff';
import { findMatches } from './find';
import { PrettyModel, plainRows } from './pretty';

const huge = JSON.stringify(Array.from({ length: 500_000 }, (_, i) => ({ id: i, name: `user ${i}`, tags: ['a', 'b'] })));
const items = Array.from({ length: 15_000 }, (_, i) => ({ id: i, name: `user ${i}` }));
const pretty = JSON.stringify(items);

describe(`a ${(huge.length / 1e6).toFixed(0)} MB body behind the size gate`, () => {
	bench('classify and size', () => {
		classifyBody('application/json', huge, false);
		bodySize(huge, null);
	});
	bench('plain rows', () => {
		plainRows(huge);
	});
	bench('find, case-insensitive', () => {
		findMatches([huge], 'user 4999', false);
	});
});

describe(`a ${(pretty.length / 1e6).toFixed(1)} MB body shown pretty`, () => {
	bench('parse and build the line model', () => {
		const model = new PrettyModel(JSON.stringify(JSON.parse(pretty), null, 2));
		model.end(0);
	});
	bench('diff against a changed copy', () => {
		diffLines(pretty, pretty.replace('"user 7000"', '"someone"'));
	});
});
