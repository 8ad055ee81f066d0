// Checks JSON values against a JSON Schema (draft 2020-12) with an independent validator.
//   node validate-instance.mjs SCHEMA_FILE INSTANCES_FILE [request|response]
// INSTANCES_FILE holds a list; prints one line per instance: "valid" or the validator's errors.
// Formats are checked as ajv-formats checks them. With a side, a property the other side owns
// (readOnly in a request, writeOnly in a response) is not required, as OpenAPI and Prism read it.
// OpenAPI 3.0's boolean exclusive bounds and nullable are read as that version defines them.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const [schemaFile, instancesFile, side] = process.argv.slice(2);
const schema = JSON.parse(readFileSync(schemaFile, "utf8"));

function target(pointer) {
  if (typeof pointer !== "string" || !pointer.startsWith("#/")) return undefined;
  let node = schema;
  for (const raw of pointer.slice(2).split("/")) {
    const key = raw.replaceAll("~1", "/").replaceAll("~0", "~");
    if (node === null || typeof node !== "object" || !Object.hasOwn(node, key)) return undefined;
    node = node[key];
  }
  return node;
}

const ownedFlag = side === "request" ? "readOnly" : side === "response" ? "writeOnly" : null;
function owned(property) {
  if (!property || typeof property !== "object") return false;
  if (property[ownedFlag] === true) return true;
  const referenced = target(property.$ref);
  return !!referenced && referenced[ownedFlag] === true;
}

// A requirement written in a combinator's member names the properties of the object around it.
function dropOwned(node, outer = {}) {
  if (Array.isArray(node)) return node.forEach((item) => dropOwned(item, outer));
  if (!node || typeof node !== "object") return;
  const properties = { ...outer, ...(node.properties && typeof node.properties === "object" ? node.properties : {}) };
  if (Array.isArray(node.required)) node.required = node.required.filter((name) => !owned(properties[name]));
  for (const [key, value] of Object.entries(node)) {
    dropOwned(value, ["allOf", "anyOf", "oneOf"].includes(key) ? properties : {});
  }
}
if (ownedFlag) dropOwned(schema);

// OpenAPI 3.0's forms, as its text reads them: an exclusive bound is a flag on minimum or
// maximum, and nullable adds null only to a type written beside it.
function fromOpenApi30(node) {
  if (Array.isArray(node)) return node.forEach(fromOpenApi30);
  if (!node || typeof node !== "object") return;
  for (const [flag, bound] of [["exclusiveMinimum", "minimum"], ["exclusiveMaximum", "maximum"]]) {
    if (typeof node[flag] !== "boolean") continue;
    if (node[flag] && typeof node[bound] === "number") {
      node[flag] = node[bound];
      delete node[bound];
    } else delete node[flag];
  }
  if (typeof node.nullable === "boolean" && node.type === undefined) delete node.nullable;
  Object.values(node).forEach(fromOpenApi30);
}
fromOpenApi30(schema);

const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
const validate = ajv.compile(schema);
for (const instance of JSON.parse(readFileSync(instancesFile, "utf8"))) {
  console.log(validate(instance) ? "valid" : ajv.errorsText(validate.errors));
}
