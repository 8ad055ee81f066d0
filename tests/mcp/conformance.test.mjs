// The MCP conformance runner's server scenarios against our server. The runner's client sends
// no token, so a loopback proxy in front adds the bearer header and passes everything else
// (the Host and Origin headers included) unchanged.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { IpcSession, root } from './session.mjs';

const token = 'conformance-token-0123456789';
const runner = path.join(root, 'tests/peers/node_modules/@modelcontextprotocol/conformance/dist/index.js');

// Scenarios whose fixtures our server has (resources come from the page double below).
const passing = ['server-initialize', 'ping', 'tools-list', 'dns-rebinding-protection', 'resources-list',
  'resources-read-text', 'server-sse-multiple-streams', 'server-sse-polling'];
const fixtureTool = (name) => `needs the runner's fixture tool ${name}; this server's tools are the catalogue and the user's published API`;
// Scenarios that need what this server does not offer, by design.
const skipped = {
  'tools-call-simple-text': fixtureTool('test_simple_text'),
  'tools-call-error': fixtureTool('test_error_handling'),
  'tools-call-image': fixtureTool('test_image_content'),
  'tools-call-audio': fixtureTool('test_audio_content'),
  'tools-call-embedded-resource': fixtureTool('test_embedded_resource'),
  'tools-call-mixed-content': fixtureTool('test_multiple_content_types'),
  'tools-call-with-logging': fixtureTool('test_tool_with_logging'),
  'tools-call-with-progress': fixtureTool('test_tool_with_progress'),
  'tools-call-sampling': fixtureTool('test_sampling'),
  'tools-call-elicitation': fixtureTool('test_elicitation'),
  'elicitation-sep1034-defaults': fixtureTool('test_elicitation_sep1034_defaults'),
  'elicitation-sep1330-enums': fixtureTool('test_elicitation_sep1330_enums'),
  'json-schema-2020-12': fixtureTool('json_schema_2020_12_tool'),
  'resources-read-binary': 'the page answers resources as text only',
  'resources-templates-read': 'the server offers no resource templates',
  'logging-set-level': 'the server declares no logging capability; logging/setLevel answers -32601',
  'completion-complete': 'the server declares no completions capability',
  'prompts-list': "needs the runner's fixture prompts; the server offers none",
  'prompts-get-simple': "needs the runner's fixture prompts; the server offers none",
  'prompts-get-with-args': "needs the runner's fixture prompts; the server offers none",
  'prompts-get-embedded-resource': "needs the runner's fixture prompts; the server offers none",
  'prompts-get-with-image': "needs the runner's fixture prompts; the server offers none",
  'resources-subscribe': 'the server declares no subscribe flag',
  'resources-unsubscribe': 'the server declares no subscribe flag',
};

function checksUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) out.push(...checksUnder(full));
    else if (name === 'checks.json') out.push(...JSON.parse(readFileSync(full, 'utf8')));
  }
  return out;
}

function runScenario(url, scenario) {
  const out = mkdtempSync(path.join(tmpdir(), 'morvane-conformance-'));
  return new Promise((resolve) => {
    execFile(process.execPath, ['--import', path.join(root, 'tests/mcp/node20-fs.mjs'), runner, 'server', '--url', url,
      '--scenario', scenario, '-o', out], { timeout: 120000 }, (error, stdout, stderr) => {
      let checks = [];
      try { checks = checksUnder(out); } catch {}
      rmSync(out, { recursive: true, force: true });
      resolve({ checks, log: stdout + stderr });
    });
  });
}

describe('MCP conformance scenarios', () => {
  const ipc = new IpcSession();
  let proxy;
  let url;

  before(async () => {
    const started = await ipc.call('mcp_start', { port: 0, token });
    const target = new URL(started.result.url);
    // The page double: one text resource, as the runner's fixture names it.
    ipc.onCall = (call) => {
      if (call.kind === 'resource.list') return ipc.reply(call.id, { resources: [{ uri: 'test://static-text', name: 'static-text', mimeType: 'text/plain' }] });
      if (call.kind === 'resource.read') return ipc.reply(call.id, { mimeType: 'text/plain', text: 'This is the content of the static text resource.' });
      return ipc.reply(call.id, {});
    };
    proxy = http.createServer((req, res) => {
      const headers = { ...req.headers, authorization: `Bearer ${token}` };
      const upstream = http.request({ host: target.hostname, port: target.port, path: req.url, method: req.method, headers },
        (answer) => { res.writeHead(answer.statusCode, answer.headers); answer.pipe(res); });
      upstream.on('error', () => res.destroy());
      req.pipe(upstream);
      res.on('close', () => upstream.destroy());
    });
    await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
    url = `http://localhost:${proxy.address().port}/mcp`;
  });
  after(async () => {
    proxy.close();
    await ipc.call('mcp_stop');
    await ipc.close();
  });

  for (const scenario of passing) {
    it(scenario, async () => {
      const { checks, log } = await runScenario(url, scenario);
      assert.ok(checks.length > 0, log);
      const failed = checks.filter((c) => c.status === 'FAILURE');
      assert.deepEqual(failed, [], log);
    });
  }
  for (const [scenario, why] of Object.entries(skipped)) it(scenario, { skip: why }, () => {});
});
