// The MCP server through the SDK's own client and through curl, with morvane-ipc as the
// application and the test as the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { createRequire } from 'node:module';
import path from 'node:path';

import { IpcSession, root } from './session.mjs';

const require = createRequire(path.join(root, 'tests/peers/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { EmptyResultSchema } = require('@modelcontextprotocol/sdk/types.js');

const token = 'test-token-0123456789';

function curl(url, ...args) {
  const out = execFileSync('curl', ['-s', '-i', '--max-time', '10', ...args, url], { encoding: 'utf8' });
  const [head, ...body] = out.split('\r\n\r\n');
  return { status: Number(head.split(' ')[1]), head, body: body.join('\r\n\r\n') };
}

async function connect(url, name = 'gateway-test', headers = {}) {
  const client = new Client({ name, version: '2.5.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}`, ...headers } },
  });
  await client.connect(transport);
  return { client, transport };
}

describe('MCP server', () => {
  const ipc = new IpcSession();
  let url;

  before(async () => {
    const started = await ipc.call('mcp_start', { port: 0, token });
    assert.ok(started.result?.running, JSON.stringify(started));
    url = started.result.url;
    // The page: answers by tool name; "get_history" is never answered.
    ipc.onCall = (call) => {
      if (call.kind !== 'tool') return ipc.reply(call.id, { resources: [{ uri: 'morvane://skill', name: 'Morvane skill' }, { name: 'no uri' }] });
      if (call.name === 'get_project_summary') return ipc.reply(call.id, { fingerprint: 'v2-abc', args: call.args });
      if (call.name === 'get_run') return ipc.reply(call.id, 1, 'denied by user');
    };
  });
  after(async () => {
    await ipc.call('mcp_stop');
    await ipc.close();
  });

  it('initializes with exactly two capabilities and the instructions', async () => {
    const { client } = await connect(url);
    assert.deepEqual(client.getServerCapabilities(), { resources: {}, tools: {} });
    assert.deepEqual(client.getServerVersion(), { name: 'morvane', version: '0.1.0-preview.11' });
    assert.match(client.getInstructions(), / Skill version [0-9a-f]{12}: .*Settings → AI → Agent skill\.$/);
    await client.close();
  });

  it('lists the 40 tools with their hints, then the published ones', async () => {
    const published = await ipc.call('mcp_publish', {
      tools: [
        { name: 'listOrders', description: 'Orders', inputSchema: { type: 'object' }, readOnly: true },
        { name: 'send_request', description: 'x', inputSchema: { type: 'object' } },
      ],
    });
    assert.deepEqual(published.result, {
      accepted: 1,
      rejected: [{ name: 'send_request', reason: "`send_request` is one of Morvane's own tools" }],
    });
    const { client } = await connect(url);
    const { tools } = await client.listTools({ cursor: 'ignored' });
    assert.equal(tools.length, 41);
    const send = tools.find((t) => t.name === 'send_request');
    assert.deepEqual(send.annotations, { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: true });
    assert.equal(tools[40].name, 'listOrders');
    assert.deepEqual(tools[40].annotations, { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: true });
    await ipc.call('mcp_publish', { tools: [] });
    assert.equal((await client.listTools()).tools.length, 40);
    await client.close();
  });

  it('forwards a call to the page and answers its value or its error', async () => {
    const { client } = await connect(url, 'claude-code');
    const value = await client.callTool({ name: 'get_project_summary' });
    assert.deepEqual(value.structuredContent, { fingerprint: 'v2-abc', args: {} });
    assert.equal(value.content[0].text, '{\n  "fingerprint": "v2-abc",\n  "args": {}\n}');
    assert.equal(value.isError, false);
    const call = ipc.calls.at(-1);
    assert.equal(call.client, 'claude-code');
    assert.equal(call.clientVersion, '2.5.0');
    assert.match(call.session, /^[0-9a-f]{32}$/);
    const denied = await client.callTool({ name: 'get_run', arguments: { id: 3 } });
    assert.deepEqual(denied, { content: [{ type: 'text', text: 'denied by user' }], isError: true });
    const resources = await client.listResources();
    assert.deepEqual(resources.resources, [{ uri: 'morvane://skill', name: 'Morvane skill' }]);
    await client.close();
  });

  it('answers unknown tools and methods with protocol errors', async () => {
    const { client } = await connect(url);
    await assert.rejects(client.callTool({ name: 'Send_request' }), (e) => e.code === -32602 && /unknown tool: Send_request/.test(e.message));
    await assert.rejects(client.request({ method: 'prompts/get', params: { name: 'x' } }, EmptyResultSchema), (e) => e.code === -32601);
    await assert.rejects(client.request({ method: 'logging/setLevel', params: { level: 'info' } }, EmptyResultSchema), (e) => e.code === -32601);
    assert.deepEqual(await client.listPrompts(), { prompts: [] });
    await client.close();
  });

  it('times an unanswered call out and tells the page it expired', async () => {
    await ipc.call('mcp_configure', { approvalTimeoutSecs: 0 });
    try {
      const { client } = await connect(url);
      const started = Date.now();
      const result = await client.callTool({ name: 'get_history' }, undefined, { timeout: 30000 });
      assert.ok(Date.now() - started >= 4900);
      assert.equal(result.isError, true);
      assert.equal(
        result.content[0].text,
        'timeout: no answer within 5 s; if the call was approved it may still be running: check get_history before trying again',
      );
      assert.ok(ipc.expired.includes(ipc.calls.at(-1).id));
      await client.close();
    } finally {
      await ipc.call('mcp_configure', { approvalTimeoutSecs: 120 });
    }
  });

  it('expires the call of a request the agent abandoned', async () => {
    const { client, transport } = await connect(url);
    const headers = {
      Authorization: `Bearer ${token}`,
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      'mcp-session-id': transport.sessionId,
      'mcp-protocol-version': '2025-11-25',
    };
    const abort = new AbortController();
    const seen = ipc.calls.length;
    const pending = fetch(url, {
      method: 'POST', headers, signal: abort.signal,
      body: JSON.stringify({ jsonrpc: '2.0', id: 77, method: 'tools/call', params: { name: 'get_history' } }),
    }).catch(() => 'aborted');
    while (ipc.calls.length === seen) await new Promise((r) => setTimeout(r, 20));
    abort.abort();
    assert.equal(await pending, 'aborted');
    const id = ipc.calls.at(-1).id;
    for (let i = 0; i < 100 && !ipc.expired.includes(id); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(ipc.expired.includes(id));
    await client.close();
  });

  it('keeps a GET stream open and ends a session on DELETE', async () => {
    const { client, transport } = await connect(url);
    const session = transport.sessionId;
    const auth = { Authorization: `Bearer ${token}`, 'mcp-session-id': session };
    const stream = await fetch(url, { headers: { ...auth, Accept: 'text/event-stream' } });
    assert.equal(stream.status, 200);
    assert.equal(stream.headers.get('content-type'), 'text/event-stream');
    await stream.body.cancel();
    const sse = curl(url, '-H', `Authorization: Bearer ${token}`, '-H', `mcp-session-id: ${session}`, '-H', 'Accept: text/event-stream',
      '-H', 'Content-Type: application/json', '--data', '{"jsonrpc":"2.0","id":5,"method":"ping"}');
    assert.match(sse.head, /content-type: text\/event-stream/i);
    assert.equal(sse.body, 'event: message\ndata: {"jsonrpc":"2.0","id":5,"result":{}}\n\n');
    await transport.terminateSession();
    const gone = await fetch(url, {
      method: 'POST', headers: { ...auth, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
    });
    assert.equal(gone.status, 404);
    await client.close().catch(() => {});
  });

  it('refuses a burst of initializes past the cap with 503 and keeps the session in use', async () => {
    const working = await connect(url, 'working-agent');
    await working.client.callTool({ name: 'get_project_summary' });
    const initialize = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'burst', version: '1' } } });
    const answers = await Promise.all(Array.from({ length: 200 }, () => fetch(url, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
      body: initialize,
    }).then(async (r) => ({ status: r.status, session: r.headers.get('mcp-session-id'), body: await r.json() }))));
    const made = answers.filter((a) => a.status === 200);
    const refused = answers.filter((a) => a.status === 503);
    assert.equal(made.length + refused.length, 200);
    assert.ok(made.length >= 1 && made.length < 64, `${made.length} sessions made`);
    assert.deepEqual(refused[0].body, { jsonrpc: '2.0', id: null, error: { code: -32000,
      message: 'Service Unavailable: the server already holds 64 sessions, each used within the last minute; end one (DELETE) or try again in a minute.' } });
    // The session in use was not pushed out.
    assert.equal((await working.client.listTools()).tools.length, 40);
    for (const { session } of made) {
      await fetch(url, { method: 'DELETE', headers: { Authorization: `Bearer ${token}`, 'mcp-session-id': session } });
    }
    await working.client.close();
  });

  it('lists a client while its session is open and drops it when it leaves without DELETE', async () => {
    const listed = async () => (await ipc.call('mcp_status')).result.clients.includes('leaving-agent');
    const { client } = await connect(url, 'leaving-agent');
    await client.callTool({ name: 'get_project_summary' });
    assert.equal(await listed(), true);
    await client.close();
    for (let i = 0; i < 100 && (await listed()); i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(await listed(), false);
  });

  it('refuses what the gate and the loopback check do not admit', () => {
    const json = ['-H', 'Content-Type: application/json', '-H', 'Accept: application/json, text/event-stream',
      '--data', '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"curl-test","version":"1"}}}'];
    for (const auth of [[], ['-H', `Authorization: BEARER ${token}`], ['-H', 'Authorization: Bearer wrong'], ['-H', 'Authorization: Bearer ']]) {
      const refused = curl(url, ...auth, ...json);
      assert.equal(refused.status, 401, auth.join(' '));
      assert.match(refused.head, /www-authenticate: Bearer realm="morvane"/i);
      assert.equal(refused.body,
        '{"error":"unauthorized","message":"Missing or invalid bearer token. Copy the token from Morvane → Settings → AI → Agent access (MCP)."}');
    }
    const bearer = ['-H', `Authorization: Bearer ${token}`];
    assert.equal(curl(url, ...bearer, '-H', 'Origin: http://evil.example', ...json).status, 403);
    assert.equal(curl(url, ...bearer, '-H', 'Host: evil.example', ...json).status, 403);
    for (const origin of ['http://127.0.0.1:1@evil.example', 'http://localhost/app', 'http://user@localhost']) {
      assert.equal(curl(url, ...bearer, '-H', `Origin: ${origin}`, ...json).status, 403, origin);
    }
    assert.equal(curl(url, ...bearer, '-H', 'Origin: http://localhost:5173', ...json).status, 200);
    const health = curl(url.replace('/mcp', '/healthz'));
    assert.equal(health.status, 200);
    assert.equal(health.body, '{"ok":true}');
    assert.equal(curl(url.replace('/mcp', '/other')).status, 404);
  });

  it('fails waiting calls with "server stopped" and starts again', async () => {
    const { client } = await connect(url);
    const seen = ipc.calls.length;
    const waiting = client.callTool({ name: 'get_history' });
    while (ipc.calls.length === seen) await new Promise((r) => setTimeout(r, 20));
    assert.equal((await ipc.call('mcp_stop')).result, null);
    assert.deepEqual(await waiting, { content: [{ type: 'text', text: 'server stopped' }], isError: true });
    await client.close().catch(() => {});
    assert.deepEqual((await ipc.call('mcp_status')).result, { running: false, port: 0, url: '', clients: [] });
    assert.equal((await ipc.call('mcp_start', { port: 0, token: '' })).error, 'mcp: empty bearer token');
    const port = Number(new URL(url).port);
    const again = await ipc.call('mcp_start', { port, token });
    assert.equal(again.result.url, url);
    const busy = new IpcSession();
    try {
      assert.match((await busy.call('mcp_start', { port, token })).error, new RegExp(`^mcp: bind 127\\.0\\.0\\.1:${port}: `));
    } finally {
      await busy.close();
    }
  });
});
