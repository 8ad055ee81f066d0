// The conformance runner imports fs.globSync, which Node 22 brought; on Node 20 the server
// scenarios never reach it, so a stand-in that says so is enough.
import { register } from 'node:module';

register('data:text/javascript,' + encodeURIComponent(`
export async function resolve(specifier, context, next) {
  if ((specifier === 'fs' || specifier === 'node:fs') && context.parentURL?.includes('@modelcontextprotocol/conformance'))
    return { url: 'morvane-fs-shim:fs', shortCircuit: true };
  return next(specifier, context);
}
export async function load(url, context, next) {
  if (url === 'morvane-fs-shim:fs')
    return {
      format: 'module', shortCircuit: true,
      source: "import fs from 'node:fs'; export * from 'node:fs'; export default fs;" +
        "export function globSync() { throw new Error('fs.globSync needs Node 22'); }",
    };
  return next(url, context);
}
`));
