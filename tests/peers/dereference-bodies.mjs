// Prints what an independent parser reads of each operation's request body and responses after
// dereferencing: {"METHOD path": {"body": [media type, required, field names...] or null,
// "responses": ["status media-type", ...]}}. The media type is application/json when offered,
// else the first; field names are the top-level properties of its schema, as JSON Schema reads
// them: a schema's own properties with those of its allOf, anyOf and oneOf members, an array's
// items standing for the array.
//   node dereference-bodies.mjs LOCATION
import SwaggerParser from "@apidevtools/swagger-parser";

const methods = ["get", "put", "post", "delete", "options", "head", "patch"];
// A single-file description is read as it stands: a "$ref" inside an example value is data. A
// reference to nothing stays as written, and the rest is dereferenced all the same.
async function dereferenced(location) {
  try {
    return await SwaggerParser.dereference(location, { resolve: { external: false }, continueOnError: true });
  } catch (error) {
    if (!error.errors?.every((e) => e.code === "EMISSINGPOINTER")) throw error;
    return error.files.schema;
  }
}
const api = await dereferenced(process.argv[2]);

function chosen(content) {
  if (!content || Object.keys(content).length === 0) return null;
  const type = "application/json" in content ? "application/json" : Object.keys(content)[0];
  return [type, content[type]];
}

function fieldNames(schema, names, seen) {
  if (!schema || typeof schema !== "object" || seen.has(schema)) return;
  seen.add(schema);
  if (schema.type === "array" && schema.items) fieldNames(schema.items, names, seen);
  for (const name of Object.keys(schema.properties ?? {})) names.add(name);
  for (const key of ["allOf", "anyOf", "oneOf"]) {
    for (const member of schema[key] ?? []) fieldNames(member, names, seen);
  }
}

const out = {};
for (const [path, item] of Object.entries(api.paths ?? {})) {
  for (const method of methods) {
    const operation = item[method];
    if (!operation) continue;
    let body = null;
    const media = chosen(operation.requestBody?.content);
    if (media) {
      const names = new Set();
      fieldNames(media[1].schema, names, new Set());
      body = [media[0], operation.requestBody.required === true, ...[...names].sort()];
    }
    const responses = Object.entries(operation.responses ?? {}).map(([status, response]) => {
      const type = chosen(response?.content);
      return type ? `${status} ${type[0]}` : status;
    });
    out[`${method.toUpperCase()} ${path}`] = { body, responses };
  }
}
console.log(JSON.stringify(out));
// The parser may leave a timer behind.
process.exit(0);
