// The SDK client's tools/call round trips per second against one server: node client.mjs URL [TOKEN]
// prints {"perSecond": N}.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(root, 'tests/peers/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const [url, token] = process.argv.slice(2);
const headers = token ? { Authorization: `Bearer ${token}` } : {};
const client = new Client({ name: 'bench', version: '1' });
await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));
const round = async (n) => {
  for (let i = 0; i < n; i++) await client.callTool({ name: 'get_project_summary', arguments: { i } });
};
await round(200);
let best = 0;
for (let r = 0; r < 3; r++) {
  const start = performance.now();
  await round(2000);
  best = Math.max(best, 2000 / ((performance.now() - start) / 1000));
}
await client.close();
console.log(JSON.stringify({ perSecond: Math.round(best) }));
