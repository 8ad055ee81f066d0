// An MCP server over streamable HTTP on the loopback port given as the first argument; prints
// the port once listening. /mcp serves three pages of tools; /locked refuses with 401; /sticky
// serves the same but never answers the DELETE that ends a session; GET /stats reports how many
// sessions were ended with DELETE; /huge lists one tool whose description is 2 MB, and
// /catalogue 20,000 tools in one page of about 21 MB, as large servers list theirs. The tool
// "wait" answers after `ms` milliseconds.
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const pages = [
  [{ name: 'echo', description: 'Says the text back', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
   { name: 'explode', inputSchema: { type: 'object' }, annotations: { readOnlyHint: true } }],
  [{ name: 'add', title: 'Add', inputSchema: { type: 'object' } }],
  [{ name: 'fail', inputSchema: { type: 'object' }, outputSchema: { type: 'object' } }],
];

const catalogue = Array.from({ length: 20_000 }, (_, i) => ({
  name: `tool_${i}`,
  description: `Tool ${i}: ${'d'.repeat(1000)}`,
  inputSchema: { type: 'object', properties: { id: { type: 'string' } } },
}));

function mcpServer(path) {
  const huge = path === '/huge';
  const server = new Server({ name: 'peer', version: '1.2.3' },
    { capabilities: { tools: {} }, instructions: 'be nice' });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    if (huge) return { tools: [{ name: 'big', description: 'x'.repeat(2_000_000), inputSchema: { type: 'object' } }] };
    if (path === '/catalogue') return { tools: catalogue };
    const page = Number(request.params?.cursor ?? 0);
    return { tools: pages[page], ...(page + 1 < pages.length ? { nextCursor: String(page + 1) } : {}) };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name, arguments: args } = request.params;
    if (name === 'echo') return { content: [{ type: 'text', text: `${args.text} x${args.times}` }] };
    if (name === 'wait') {
      await new Promise((resolve) => setTimeout(resolve, args.ms));
      return { content: [{ type: 'text', text: 'waited' }] };
    }
    if (name === 'fail') return { content: [{ type: 'text', text: 'did not work' }], isError: true };
    throw new Error('exploded on purpose');
  });
  return server;
}

const transports = new Map();
let deletes = 0;

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString('utf8');
  return text ? JSON.parse(text) : undefined;
}

const http = createServer(async (req, res) => {
  if (req.url === '/stats') {
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ deletes }));
    return;
  }
  if (req.url === '/locked') {
    res.statusCode = 401;
    res.end('sign in first');
    return;
  }
  const id = req.headers['mcp-session-id'];
  if (req.method === 'DELETE' && transports.has(id)) deletes += 1;
  if (req.method === 'DELETE' && req.url === '/sticky') return;
  const body = req.method === 'POST' ? await readBody(req) : undefined;
  let transport = id ? transports.get(id) : undefined;
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sessionId) => transports.set(sessionId, transport),
    });
    transport.onclose = () => transports.delete(transport.sessionId);
    await mcpServer(req.url).connect(transport);
  }
  await transport.handleRequest(req, res, body);
});

const port = Number(process.argv[2] ?? 0);
http.listen(port, '127.0.0.1', () => console.log(http.address().port));
