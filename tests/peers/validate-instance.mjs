// Checks JSON values against a JSON Schema (draft 2020-12) with an independent validator.
//   node validate-instance.mjs SCHEMA_FILE INSTANCES_FILE
// INSTANCES_FILE holds a list; prints one line per instance: "valid" or the validator's errors.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";

const [schemaFile, instancesFile] = process.argv.slice(2);
const ajv = new Ajv2020({ strict: false, allErrors: true });
const validate = ajv.compile(JSON.parse(readFileSync(schemaFile, "utf8")));
for (const instance of JSON.parse(readFileSync(instancesFile, "utf8"))) {
  console.log(validate(instance) ? "valid" : ajv.errorsText(validate.errors));
}
