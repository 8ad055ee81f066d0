// Checks made-up bodies against their operation's schema with ajv, as the description means it.
//   node validate-generated.mjs LOCATION BODIES_FILE
// BODIES_FILE: {"METHOD path": {"request": TEXT or null, "responses": {STATUS: TEXT}}}. Only bodies
// made from a schema are checked: a media type with its own example or examples is skipped, since
// that text is the author's. Prints {"checked": N, "contradictions": N, "failures": ["METHOD path
// side: error", ...]}, where a contradiction is a schema that admits no value at all.
import { readFileSync } from "node:fs";
import SwaggerParser from "@apidevtools/swagger-parser";
import { ajvFor, dropOwned, fromOpenApi30 } from "./openapi-ajv.mjs";

const [location, bodiesFile] = process.argv.slice(2);
const bodies = JSON.parse(readFileSync(bodiesFile, "utf8"));
// Files beside the description are read; a "$ref" to the web (inside an example value, where it is
// data) reads as null, never fetched, and referenced files that are no description (code samples)
// read as empty text.
const offline = { order: 0, canRead: /^https?:/i, read: () => "null" };
const samples = { order: 0, canRead: (file) => !/\.(ya?ml|json)$/i.test(file.url), read: () => "" };
// A description whose own references lead nowhere (Cloudflare's name response and request body
// components it lacks) cannot be bundled; one file alone needs no bundling, and the operations
// behind those references have no schema to check.
const api = await SwaggerParser.bundle(location, { resolve: { http: false, offline, samples } }).catch((error) => {
  if (error.code !== "EMISSINGPOINTER") throw error;
  return SwaggerParser.parse(location);
});
const version = String(api.openapi ?? "");

const escape = (key) => key.replaceAll("~", "~0").replaceAll("/", "~1");
function at(pointer) {
  let node = api;
  for (const raw of pointer.slice(2).split("/")) {
    node = node?.[raw.replaceAll("~1", "/").replaceAll("~0", "~")];
  }
  return node;
}
// The pointer a Reference Object leads to, followed to what it stands for.
function followed(pointer) {
  for (let hop = 0; hop < 16; ++hop) {
    const node = at(pointer);
    if (!node || typeof node.$ref !== "string" || !node.$ref.startsWith("#/")) return pointer;
    pointer = node.$ref;
  }
  return pointer;
}
// The schema pointer of the media type the app picks (application/json, else the first), when its
// body is made from the schema. A form body holds the same value as JSON text.
function schemaPointer(owner, side) {
  // Swagger 2.0: a response's schema, unless it gives an example for JSON.
  if (api.swagger && side === "response") {
    const response = at(owner);
    const own = response?.examples && Object.keys(response.examples).some((type) => type.includes("json"));
    return response?.schema && !own ? `${owner}/schema` : null;
  }
  const content = at(owner)?.content;
  if (!content || typeof content !== "object" || Object.keys(content).length === 0) return null;
  const type = "application/json" in content ? "application/json" : Object.keys(content)[0];
  const media = content[type];
  const valued = type.includes("json") || (side === "request" && type === "application/x-www-form-urlencoded");
  if (!valued || !media || "example" in media || "examples" in media || !media.schema) return null;
  return `${owner}/content/${escape(type)}/schema`;
}

const validators = {};
const roots = {};
for (const side of ["request", "response"]) {
  const root = structuredClone(api);
  roots[side] = root;
  // Some 3.1 descriptions still write 3.0's nullable and boolean bounds, and mean them.
  fromOpenApi30(root);
  dropOwned(root, root, side);
  root.$id = `https://morvane.test/${side}.json`;
  const ajv = ajvFor(version);
  ajv.addSchema(root);
  validators[side] = (pointer) => ajv.getSchema(`${root.$id}${pointer}`);
}

// Whether the schemas that all apply at the value's place (allOf members and references,
// followed down its path) agree on no JSON type, so that no value can satisfy them: such a
// description contradicts itself (Cloudflare's failure envelope, whose `result` is null only,
// joined with a collection's, whose `result` is a list), and nothing made up can meet it.
function admitsNothing(side, pointer, instancePath) {
  const root = roots[side];
  const resolve = (ref) => {
    let node = root;
    for (const raw of ref.slice(2).split("/")) node = node?.[raw.replaceAll("~1", "/").replaceAll("~0", "~")];
    return node;
  };
  const expand = (list) => {
    const out = [];
    const walk = (schema, depth) => {
      if (!schema || typeof schema !== "object" || depth > 32 || out.includes(schema)) return;
      out.push(schema);
      if (typeof schema.$ref === "string" && schema.$ref.startsWith("#/")) walk(resolve(schema.$ref), depth + 1);
      for (const member of Array.isArray(schema.allOf) ? schema.allOf : []) walk(member, depth + 1);
    };
    for (const schema of list) walk(schema, 0);
    return out;
  };
  const kindOf = (value) => (value === null ? "null" : Array.isArray(value) ? "array" : Number.isInteger(value) ? "integer" : typeof value);
  const all = ["null", "boolean", "object", "array", "number", "integer", "string"];
  const intersect = (a, b) => new Set([...a].flatMap((k) => (b.has(k) || (k === "integer" && b.has("number")) ? [k] : k === "number" && b.has("integer") ? ["integer"] : [])));
  // The JSON types that every schema of the list allows at the place `rest` leads to, an anyOf
  // or oneOf allowing what any of its alternatives does; enums narrow to the values they share.
  // A place the value need not have allows every type, since leaving it out meets the schemas: a
  // member counts only where an applying schema requires it and its object can be nothing else,
  // an item only where its array must be that long. `present` says the first step is known taken.
  const allowedAt = (list, rest, depth, present = false) => {
    let allowed = new Set(all);
    let values = null;
    const narrow = (kinds) => (allowed = intersect(allowed, kinds));
    const applying = expand(list);
    for (const schema of applying) {
      if (typeof schema.type === "string") narrow(new Set([schema.type]));
      else if (Array.isArray(schema.type)) narrow(new Set(schema.type));
      if (Array.isArray(schema.enum)) {
        narrow(new Set(schema.enum.map(kindOf)));
        const texts = new Set(schema.enum.map((v) => JSON.stringify(v)));
        values = values === null ? texts : new Set([...values].filter((v) => texts.has(v)));
      }
      for (const key of ["anyOf", "oneOf"]) {
        if (!Array.isArray(schema[key]) || depth > 8) continue;
        const union = new Set();
        for (const alternative of schema[key]) for (const k of allowedAt([alternative], [], depth + 1)) union.add(k);
        // Two alternatives that take every value of a type leave oneOf no value of it.
        if (key === "oneOf") {
          const whole = schema.oneOf.filter((a) => a && typeof a === "object" && Object.keys(a).every((k) => ["type", "title", "description", "example"].includes(k)));
          for (const kind of all) {
            if (whole.filter((a) => a.type === undefined || a.type === kind || (Array.isArray(a.type) && a.type.includes(kind))).length > 1) union.delete(kind);
          }
        }
        narrow(union);
      }
    }
    if (values !== null) allowed = new Set([...allowed].filter((k) => [...values].some((v) => kindOf(JSON.parse(v)) === k)));
    if (rest.length === 0 || allowed.size === 0) return present || rest.length === 0 ? allowed : new Set(all);
    const [segment, ...deeper] = rest;
    const item = /^\d+$/.test(segment);
    const container = item ? "array" : "object";
    const taken =
      present ||
      ([...allowed].every((k) => k === container) &&
        applying.some((s) => (item ? (s.minItems ?? 0) > Number(segment) : Array.isArray(s.required) && s.required.includes(segment))));
    if (!taken) return new Set(all);
    let below = new Set(all);
    const next = [];
    for (const schema of applying) {
      if (item && schema.items && typeof schema.items === "object") next.push(schema.items);
      else if (!item && schema.properties && Object.hasOwn(schema.properties, segment)) next.push(schema.properties[segment]);
      // An alternative holds at the place below as well: there the value is what one of them allows.
      for (const key of ["anyOf", "oneOf"]) {
        if (!Array.isArray(schema[key]) || depth > 8) continue;
        const union = new Set();
        for (const alternative of schema[key]) for (const k of allowedAt([alternative], rest, depth + 1, true)) union.add(k);
        below = intersect(below, union);
      }
    }
    return next.length === 0 ? below : intersect(below, allowedAt(next, deeper, depth));
  };
  const segments = instancePath.split("/").slice(1).map((s) => s.replaceAll("~1", "/").replaceAll("~0", "~"));
  // Nothing at the place or at any place above it.
  for (let length = 0; length <= segments.length; ++length) {
    if (allowedAt([resolve(pointer)], segments.slice(0, length), 0).size === 0) return true;
  }
  return false;
}

const methods = ["get", "post", "put", "patch", "delete", "head", "options"];
let contradictions = 0;
let checked = 0;
const failures = [];
function check(operation, side, label, pointer, text) {
  if (!pointer || typeof text !== "string") return;
  ++checked;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    failures.push(`${operation} ${label}: not JSON: ${text.slice(0, 80)}`);
    return;
  }
  let validate;
  try {
    validate = validators[side](pointer);
  } catch (error) {
    failures.push(`${operation} ${label}: schema does not compile: ${error.message}`);
    return;
  }
  if (!validate(value)) {
    // The deepest error names the value at fault; an alternative's own errors come before it.
    const error = validate.errors.reduce((deepest, e) => (e.instancePath.length > deepest.instancePath.length ? e : deepest));
    if (validate.errors.some((e) => admitsNothing(side, pointer, e.instancePath))) {
      ++contradictions;
      return;
    }
    failures.push(`${operation} ${label}: ${error.instancePath || "/"} ${error.message} ${JSON.stringify(error.params)}`);
  }
}
for (const [path, item] of Object.entries(api.paths ?? {})) {
  for (const method of methods) {
    if (!item?.[method]) continue;
    const operation = `${method.toUpperCase()} ${path}`;
    const ours = bodies[operation];
    if (!ours) continue;
    const base = `#/paths/${escape(path)}/${method}`;
    const parameters = [...(item.parameters ?? []), ...(item[method].parameters ?? [])];
    const bodyAt = parameters.findIndex((p) => p?.in === "body" && p.schema);
    if (api.swagger && bodyAt >= 0) {
      const own = bodyAt < (item.parameters ?? []).length;
      const at = own ? `#/paths/${escape(path)}/parameters/${bodyAt}` : `${base}/parameters/${bodyAt - (item.parameters ?? []).length}`;
      check(operation, "request", "request", `${followed(at)}/schema`, ours.request);
    }
    if (item[method].requestBody) check(operation, "request", "request", schemaPointer(followed(`${base}/requestBody`), "request"), ours.request);
    for (const status of Object.keys(item[method].responses ?? {})) {
      const owner = followed(`${base}/responses/${escape(status)}`);
      check(operation, "response", status, schemaPointer(owner, "response"), ours.responses?.[status]);
    }
  }
}
console.log(JSON.stringify({ checked, contradictions, failures }));
process.exit(0);
