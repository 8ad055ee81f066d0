// Two dated versions of one public GraphQL schema, as introspection replies, with what graphql-js's
// findBreakingChanges says between them. Prints one JSON object:
// {before: reply, after: reply, breaking: [{type, description}...]}.
//   node graphql-dated-pair.mjs BEFORE.graphql AFTER.graphql
import { readFileSync } from 'node:fs';
import { buildSchema, findBreakingChanges, introspectionFromSchema } from 'graphql';

const schemas = process.argv.slice(2, 4).map((file) => buildSchema(readFileSync(file, 'utf8'), { assumeValidSDL: true }));
const replies = schemas.map((schema) => ({ data: introspectionFromSchema(schema) }));
const breaking = findBreakingChanges(schemas[0], schemas[1]).map(({ type, description }) => ({ type, description }));
process.stdout.write(JSON.stringify({ before: replies[0], after: replies[1], breaking }));
