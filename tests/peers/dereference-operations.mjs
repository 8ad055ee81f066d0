// Prints the operations of an API description as an independent parser sees them after
// dereferencing: one "METHOD path in:name ..." line per operation, parameters sorted, lines sorted.
//   node dereference-operations.mjs LOCATION
import SwaggerParser from "@apidevtools/swagger-parser";

const methods = ["get", "put", "post", "delete", "options", "head", "patch"];
// Referenced files that are no description (code samples) read as empty text, so that samples a
// tree does not ship do not stop the parse.
const notDescriptions = { order: 0, canRead: (file) => !/\.(ya?ml|json)$/i.test(file.url), read: () => "" };
const api = await SwaggerParser.dereference(process.argv[2], {
  resolve: { http: { safeUrlResolver: false }, samples: notDescriptions },
});
const lines = [];
for (const [path, item] of Object.entries(api.paths ?? {})) {
  for (const method of methods) {
    const operation = item[method];
    if (!operation) continue;
    const params = new Set();
    for (const param of [...(item.parameters ?? []), ...(operation.parameters ?? [])]) {
      params.add(`${param.in}:${param.name}`);
    }
    lines.push([`${method.toUpperCase()} ${path}`, ...[...params].sort()].join(" "));
  }
}
console.log(JSON.stringify(lines.sort()));
// The parser may leave a timer behind.
process.exit(0);
