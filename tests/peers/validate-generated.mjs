// Checks made-up bodies against their operation's schema with ajv, as the description means it.
//   node validate-generated.mjs LOCATION BODIES_FILE
// BODIES_FILE: {"METHOD path": {"request": TEXT or null, "responses": {STATUS: TEXT}}}. Only bodies
// made from a schema are checked: a media type with its own example or examples is skipped, since
// that text is the author's. Prints {"checked": N, "failures": ["METHOD path side: error", ...]}.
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
const api = await SwaggerParser.bundle(location, { resolve: { http: false, offline, samples } });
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
  const content = at(owner)?.content;
  if (!content || typeof content !== "object" || Object.keys(content).length === 0) return null;
  const type = "application/json" in content ? "application/json" : Object.keys(content)[0];
  const media = content[type];
  const valued = type.includes("json") || (side === "request" && type === "application/x-www-form-urlencoded");
  if (!valued || !media || "example" in media || "examples" in media || !media.schema) return null;
  return `${owner}/content/${escape(type)}/schema`;
}

const validators = {};
for (const side of ["request", "response"]) {
  const root = structuredClone(api);
  // Some 3.1 descriptions still write 3.0's nullable and boolean bounds, and mean them.
  fromOpenApi30(root);
  dropOwned(root, root, side);
  root.$id = `https://morvane.test/${side}.json`;
  const ajv = ajvFor(version);
  ajv.addSchema(root);
  validators[side] = (pointer) => ajv.getSchema(`${root.$id}${pointer}`);
}

const methods = ["get", "post", "put", "patch", "delete", "head", "options"];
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
    if (item[method].requestBody) check(operation, "request", "request", schemaPointer(followed(`${base}/requestBody`), "request"), ours.request);
    for (const status of Object.keys(item[method].responses ?? {})) {
      const owner = followed(`${base}/responses/${escape(status)}`);
      check(operation, "response", status, schemaPointer(owner, "response"), ours.responses?.[status]);
    }
  }
}
console.log(JSON.stringify({ checked, failures }));
process.exit(0);
