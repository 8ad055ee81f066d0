// Debian's chromium, driven by playwright-core, records an HTTP Archive of a loopback page that
// makes a few requests; har-validator checks it, morvane-ipc's import_har reads it, and each
// imported request must say what the server received. MORVANE_IPC names the morvane-ipc program.
// node --test har-recording.test.mjs
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { accessSync, constants, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import validate from "har-validator";

const page = `<!doctype html><html><head><meta charset="utf-8"><link rel="icon" href="data:,"></head><body>
<form method="post" action="/login" accept-charset="utf-8">
  <input name="user" value="ada lovelace"><input name="pass" value="p&amp;ss=1/é+"><button>Sign in</button>
</form></body></html>`;

const received = [];
let server;
let origin;
let scratch;

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), "morvane-har-"));
  server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const headers = [];
      for (let i = 0; i < request.rawHeaders.length; i += 2) headers.push([request.rawHeaders[i], request.rawHeaders[i + 1]]);
      received.push({ method: request.method, url: request.url, headers, body: Buffer.concat(chunks).toString("utf8") });
      if (request.url === "/") {
        response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Set-Cookie": "session=s-41; Path=/" });
        response.end(page);
      } else if (request.url.startsWith("/login")) {
        response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
        response.end(`<!doctype html><link rel="icon" href="data:,"><title>in</title>`);
      } else {
        response.writeHead(request.method === "POST" ? 201 : 200, { "Content-Type": "application/json" });
        response.end('{"ok":true}');
      }
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  origin = `http://127.0.0.1:${server.address().port}`;
});

after(() => {
  server?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

function onPath(program) {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    try {
      accessSync(join(dir, program), constants.X_OK);
      return join(dir, program);
    } catch {}
  }
  throw new Error(`${program} is not on PATH`);
}

async function record(harPath) {
  const browser = await chromium.launch({
    executablePath: onPath("chromium"),
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  try {
    const context = await browser.newContext({ recordHar: { path: harPath, mode: "full", content: "embed" } });
    const tab = await context.newPage();
    await tab.goto(`${origin}/`);
    await tab.evaluate(async () => {
      document.cookie = "theme=dark; path=/";
      await fetch("/search?z=1&q=caf%C3%A9+au+lait&tag=a%26b&empty=&bare&d=a/b&sp=a%20b");
      await fetch("/items", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Trace": "trace-7" },
        body: JSON.stringify({ name: "Grüße", n: 1, list: [true, null] }),
      });
    });
    await Promise.all([tab.waitForURL("**/login"), tab.click("button")]);
    await context.close();
  } finally {
    await browser.close();
  }
}

function importHar(harPath) {
  const home = join(scratch, "home");
  const out = execFileSync(process.env.MORVANE_IPC, ["import_har", JSON.stringify({ path: harPath })], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data") },
    encoding: "utf8",
  });
  const answer = JSON.parse(out);
  assert.ok(Array.isArray(answer.result?.requests), out);
  return answer.result;
}

test("a chromium archive imports as the requests the server received", async () => {
  assert.ok(process.env.MORVANE_IPC, "MORVANE_IPC names the morvane-ipc program");
  const harPath = join(scratch, "capture.har");
  await record(harPath);
  const har = JSON.parse(readFileSync(harPath, "utf8"));
  await validate.har(har);

  const { requests: imported, secrets } = importHar(harPath);
  assert.deepEqual(
    received.map((r) => `${r.method} ${r.url}`),
    ["GET /", "GET /search?z=1&q=caf%C3%A9+au+lait&tag=a%26b&empty=&bare&d=a/b&sp=a%20b", "POST /items", "POST /login"],
  );
  assert.equal(imported.length, received.length);
  for (const sent of received) {
    const url = new URL(sent.url, origin);
    const what = `${sent.method} ${url.pathname}`;
    // The query as the browser sent it, byte for byte.
    const request = imported.find((r) => r.method === sent.method && r.url === origin + url.pathname + url.search);
    assert.ok(request, `${what} was imported: ${JSON.stringify(imported.map((r) => `${r.method} ${r.url}`))}`);
    assert.equal(request.name, what);
    assert.equal(request.query, undefined, what);
    // The send computes these two afresh; every other header is carried over as it went out.
    const headers = Object.fromEntries(sent.headers.filter(([name]) => !/^(host|content-length)$/i.test(name)));
    // A credential leaves the document: it reads the secret the inline auth names as {{token}},
    // and each further one by its own name.
    const inline = request.auth?.inline;
    const filled = (text) =>
      [["token", inline?.valueRef], ...(inline?.secretRefs ?? []).map((name) => [name, name])].reduce(
        (out, [reference, name]) => (name === undefined ? out : out.replaceAll(`{{${reference}}}`, secrets[name])),
        text,
      );
    const carried = Object.entries(request.headers ?? {}).map(([name, value]) => [name, filled(value)]);
    assert.deepEqual(Object.fromEntries(carried), headers, what);
    if (sent.body === "") {
      assert.equal(request.body, undefined, what);
    } else {
      const type = sent.headers.find(([name]) => /^content-type$/i.test(name))?.[1];
      assert.deepEqual({ ...request.body, content: filled(request.body.content) }, { contentType: type, content: sent.body }, what);
      if (what === "POST /login") assert.ok(!request.body.content.includes("p%26ss"), "the password leaves the document");
    }
  }
  const cookie = received.at(-1).headers.find(([name]) => /^cookie$/i.test(name))?.[1];
  assert.equal(cookie, "session=s-41; theme=dark");

  // Sent again from the import, with its secrets stored, each request reaches the server as the
  // browser sent it: its query byte for byte, its body, and its credentials.
  const recorded = received.length;
  for (const request of imported) await sendImported(request, secrets);
  const resent = received.slice(recorded);
  const header = (r, name) => r.headers.find(([key]) => key.toLowerCase() === name)?.[1];
  assert.deepEqual(
    resent.map((r) => [r.method, r.url, r.body, header(r, "cookie")]),
    received.slice(0, recorded).map((r) => [r.method, r.url, r.body, header(r, "cookie")]),
  );
});

// Asynchronous: the server that answers runs in this process.
async function sendImported(request, secrets) {
  const home = join(scratch, "home");
  const project = "har-wire";
  const calls = Object.entries(secrets).map(([key, value]) => ({
    cmd: "secret_set",
    args: { projectId: project, key, value, keychain: false },
  }));
  const args = {
    method: request.method,
    url: request.url,
    query: request.query ?? {},
    headers: request.headers ?? {},
    envVariables: {},
    workspaceDir: scratch,
    projectId: project,
  };
  if (request.body) args.body = request.body;
  if (request.auth?.inline) args.authInline = request.auth.inline;
  calls.push({ cmd: "send_request", args });
  const child = spawn(process.env.MORVANE_IPC, ["--session"], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data") },
  });
  let out = "";
  child.stdout.setEncoding("utf8").on("data", (text) => (out += text));
  child.stdin.end(calls.map((call) => JSON.stringify(call)).join("\n") + "\n");
  await new Promise((done) => child.on("close", done));
  const answers = out.trim().split("\n").map((line) => JSON.parse(line));
  assert.ok(answers.every((answer) => !("error" in answer)), out);
}
