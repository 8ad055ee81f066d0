// Single changes to GitHub's public GraphQL schema, each to one type picked across the schema below
// what its roots take and give,
// with what graphql-js's findBreakingChanges says of each. Prints one JSON object:
// {base: introspection reply, pairs: [{name, type: the changed __Type, breaking: [description...]}]}.
//   node graphql-github-pairs.mjs
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildClientSchema, buildSchema, findBreakingChanges, introspectionFromSchema } from 'graphql';

const here = dirname(fileURLToPath(import.meta.url));
const sdl = readFileSync(join(here, '../../../shared/testdata/graphql/octokit-github-schema.graphql'), 'utf8');
// The file defines some fields twice; graphql-js keeps the last, as a server built from it does.
const base = introspectionFromSchema(buildSchema(sdl, { assumeValidSDL: true }));
const baseSchema = buildClientSchema(base, { assumeValid: true });
const types = base.__schema.types;
const roots = new Set([base.__schema.queryType?.name, base.__schema.mutationType?.name, base.__schema.subscriptionType?.name]);
const named = (name, kind = 'SCALAR') => ({ kind, name, ofType: null });
const nonNull = (type) => ({ kind: 'NON_NULL', name: null, ofType: type });
const plain = (type) => (type.kind === 'NON_NULL' ? type.ofType : type);

// What the roots' fields take and give directly: the picks are the types below those, which a
// projection from the roots may cut.
const direct = new Set();
for (const root of types.filter((t) => roots.has(t.name))) {
  for (const field of root.fields) {
    direct.add(innermost(field.type));
    for (const arg of field.args) direct.add(innermost(arg.type));
  }
}
function innermost(type) { return type.ofType ? innermost(type.ofType) : type.name; }

// Every `count`-th type of a kind, by name, so the picks spread over the whole schema.
function picks(kind, count) {
  const all = types.filter((t) => t.kind === kind && !t.name.startsWith('__') && !roots.has(t.name) && !direct.has(t.name))
    .sort((a, b) => a.name.localeCompare(b.name));
  const step = Math.max(1, Math.floor(all.length / count));
  return all.filter((_, i) => i % step === 0).slice(0, count);
}

const edits = {
  INPUT_OBJECT: [
    ['required field added', (t) => t.inputFields.push({ name: 'driftProbe', description: null, type: nonNull(named('String')), defaultValue: null, isDeprecated: false, deprecationReason: null })],
    ['optional field added', (t) => t.inputFields.push({ name: 'driftProbe', description: null, type: named('String'), defaultValue: null, isDeprecated: false, deprecationReason: null })],
    ['field removed', (t) => t.inputFields.shift()],
    ['field retyped', (t) => { const f = t.inputFields[0]; f.type = f.type.kind === 'NON_NULL' ? nonNull(named('Float')) : named('Float'); }],
    ['nullable field made non-null', (t) => { const f = t.inputFields.find((x) => x.type.kind !== 'NON_NULL'); if (!f) return false; f.type = nonNull(f.type); }],
  ],
  OBJECT: [
    ['field removed', (t) => t.fields.shift()],
    ['field added', (t) => t.fields.push({ name: 'driftProbe', description: null, args: [], type: named('String'), isDeprecated: false, deprecationReason: null })],
    ['non-null field made nullable', (t) => { const f = t.fields.find((x) => x.type.kind === 'NON_NULL'); if (!f) return false; f.type = plain(f.type); }],
    ['required argument added', (t) => t.fields[0].args.push({ name: 'driftProbe', description: null, type: nonNull(named('Int')), defaultValue: null, isDeprecated: false, deprecationReason: null })],
    ['argument removed', (t) => { const f = t.fields.find((x) => x.args.length > 0); if (!f) return false; f.args.shift(); }],
  ],
  INTERFACE: [
    ['field removed', (t) => t.fields.shift()],
    ['field added', (t) => t.fields.push({ name: 'driftProbe', description: null, args: [], type: named('String'), isDeprecated: false, deprecationReason: null })],
  ],
  UNION: [
    ['member removed', (t) => { if (t.possibleTypes.length < 2) return false; t.possibleTypes.shift(); }],
  ],
  ENUM: [
    ['value removed', (t) => { if (t.enumValues.length < 2) return false; t.enumValues.shift(); }],
    ['value added', (t) => t.enumValues.push({ name: 'DRIFT_PROBE', description: null, isDeprecated: false, deprecationReason: null })],
  ],
};
const counts = { INPUT_OBJECT: 6, OBJECT: 6, INTERFACE: 3, UNION: 3, ENUM: 3 };

const pairs = [];
for (const [kind, list] of Object.entries(edits)) {
  for (const type of picks(kind, counts[kind])) {
    for (const [change, edit] of list) {
      const changed = structuredClone(type);
      if (edit(changed) === false) continue;
      const after = { __schema: { ...base.__schema, types: types.map((t) => (t.name === type.name ? changed : t)) } };
      const breaking = findBreakingChanges(baseSchema, buildClientSchema(after, { assumeValid: true })).map((c) => c.description);
      pairs.push({ name: `${type.name}: ${change}`, type: changed, breaking });
    }
  }
}
console.log(JSON.stringify({ base: { data: base }, pairs }));
