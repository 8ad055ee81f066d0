// Checks JSON values against a JSON Schema (draft 2020-12) with an independent validator.
//   node validate-instance.mjs SCHEMA_FILE INSTANCES_FILE [request|response]
// INSTANCES_FILE holds a list; prints one line per instance: "valid" or the validator's errors.
// Formats are checked as ajv-formats checks them. With a side, a property the other side owns
// (readOnly in a request, writeOnly in a response) is not required, as OpenAPI and Prism read it.
// OpenAPI 3.0's boolean exclusive bounds and nullable are read as the shared module reads them.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { dropOwned, fromOpenApi30 } from "./openapi-ajv.mjs";

const [schemaFile, instancesFile, side] = process.argv.slice(2);
const schema = JSON.parse(readFileSync(schemaFile, "utf8"));

if (side) dropOwned(schema, schema, side);

fromOpenApi30(schema);

const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
const validate = ajv.compile(schema);
for (const instance of JSON.parse(readFileSync(instancesFile, "utf8"))) {
  console.log(validate(instance) ? "valid" : ajv.errorsText(validate.errors));
}
