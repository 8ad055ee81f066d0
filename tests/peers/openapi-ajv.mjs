// Reads OpenAPI schemas the way the description's own version means them, for ajv: OpenAPI 3.0's
// `nullable` and boolean exclusive bounds become their JSON Schema forms, and a property the other
// side owns (readOnly in a request, writeOnly in a response) is not required, as OpenAPI and Prism
// read it. Shared by the checks that hand ajv a schema from a description.
import Ajv2020 from "ajv/dist/2020.js";
import Ajv07 from "ajv";
import addFormats from "ajv-formats";

function pointerTarget(root, pointer) {
  if (typeof pointer !== "string" || !pointer.startsWith("#/")) return undefined;
  let node = root;
  for (const raw of pointer.slice(2).split("/")) {
    const key = raw.replaceAll("~1", "/").replaceAll("~0", "~");
    if (node === null || typeof node !== "object" || !Object.hasOwn(node, key)) return undefined;
    node = node[key];
  }
  return node;
}

// Drops, from every `required` list under `node`, the names of properties the other side owns.
// A requirement written in a combinator's member names the properties of the object around it.
export function dropOwned(root, node, side) {
  const flag = side === "request" ? "readOnly" : side === "response" ? "writeOnly" : null;
  if (!flag) return;
  const owned = (property) => {
    if (!property || typeof property !== "object") return false;
    if (property[flag] === true) return true;
    const referenced = pointerTarget(root, property.$ref);
    if (referenced && referenced[flag] === true) return true;
    return Array.isArray(property.allOf) && property.allOf.some((part) => part?.[flag] === true || pointerTarget(root, part?.$ref)?.[flag] === true);
  };
  const seen = new Set();
  const walk = (value, outer) => {
    if (!value || typeof value !== "object" || seen.has(value)) return;
    seen.add(value);
    if (Array.isArray(value)) return value.forEach((item) => walk(item, outer));
    // The object's properties are its own and those its combinators' members give it.
    const described = (schema) => (schema?.properties && typeof schema.properties === "object" ? schema.properties : {});
    const members = ["allOf", "anyOf", "oneOf"].flatMap((key) => (Array.isArray(value[key]) ? value[key] : []));
    const given = members.flatMap((member) => {
      const target = pointerTarget(root, member?.$ref) ?? member;
      const parts = Array.isArray(target?.allOf) ? target.allOf.map((part) => pointerTarget(root, part?.$ref) ?? part) : [];
      return [target, ...parts].map(described);
    });
    const properties = Object.assign({}, ...given, outer, described(value));
    if (Array.isArray(value.required)) value.required = value.required.filter((name) => !owned(properties[name]));
    for (const [key, inner] of Object.entries(value)) {
      walk(inner, ["allOf", "anyOf", "oneOf"].includes(key) ? properties : {});
    }
  };
  walk(node, {});
}

const annotations = new Set(["description", "title", "example", "examples", "externalDocs", "xml", "deprecated"]);

// OpenAPI 3.0 keywords in their JSON Schema forms, in place, everywhere under `node`; a schema
// without them is left as it is.
export function fromOpenApi30(node) {
  const seen = new Set();
  const walk = (value) => {
    if (!value || typeof value !== "object" || seen.has(value)) return;
    seen.add(value);
    if (Array.isArray(value)) return value.forEach(walk);
    for (const inner of Object.values(value)) walk(inner);
    for (const [bound, limit] of [["exclusiveMinimum", "minimum"], ["exclusiveMaximum", "maximum"]]) {
      if (typeof value[bound] !== "boolean") continue;
      if (value[bound] && typeof value[limit] === "number") value[bound] = value[limit], delete value[limit];
      else delete value[bound];
    }
    if (value.nullable === true) {
      delete value.nullable;
      if (Array.isArray(value.enum) && !value.enum.includes(null)) value.enum.push(null);
      if (typeof value.type === "string") {
        value.type = [value.type, "null"];
      } else if (!Array.isArray(value.type) && !Array.isArray(value.enum)) {
        // No type of its own: null stands beside what the rest of the schema allows.
        const rest = {};
        for (const key of Object.keys(value)) {
          if (annotations.has(key) || key.startsWith("x-")) continue;
          rest[key] = value[key];
          delete value[key];
        }
        value.anyOf = [{ type: "null" }, rest];
      }
    } else if ("nullable" in value) {
      delete value.nullable;
    }
  };
  walk(node);
}

// An ajv for the description's version: draft-07 rules for 3.0 (siblings of $ref are ignored),
// 2020-12 for 3.1. Formats are checked as ajv-formats checks them; unknown ones pass.
export function ajvFor(version) {
  const options = { strict: false, allErrors: false, logger: false, validateSchema: false };
  const ajv = String(version).startsWith("3.1") ? new Ajv2020(options) : new Ajv07(options);
  addFormats(ajv);
  return ajv;
}
