// A stand-in for the cloud service on loopback: node cloud-standin.mjs PORT (0: any free port,
// printed on standard output).
// It serves the service's REST paths with a bearer token, the browser sign-in page /device,
// versioned workspace documents (409 {serverVersion} on a stale base version, tombstones on
// delete), the settings backup, the three upload paths and the tunnels (create, list, delete).
// Tokens: "dev-standin" (a full user), "bare-standin" (a user without role, viaDevice or names),
// "no-org" (403 everywhere); any other is refused with 401.
// Test controls:
//   GET /__log[?from=N]     every API request so far (from the N-th on): method, raw url,
//                           authorization, body text
//   GET /__logged           how many API requests there were so far
//   GET /__fault?method=M&path=TEXT&reply=R[&times=N][&after=K]
//                           the next N (default 1) requests whose method is M and whose raw url
//                           contains TEXT, after K (default 0) such requests pass, answer R:
//                           "500" (500 with a body), "502" (empty 502), "badjson" (200, not JSON),
//                           "409bare" (409 without serverVersion), "409:V" (409 with serverVersion V),
//                           "404", "delay:MS" (answer normally after MS), "drop" (close the socket
//                           before handling), "dropafter" (handle the request, then close the
//                           socket instead of answering), "huge" (200 with a JSON body past the
//                           client's 64 MiB cap)
//   GET /__token?value=T    the token /device hands out (default "dev-standin")
//   GET /__tunnels?id=I&connectUrl=U&expiresAt=T&localPort=P&token=K   what later created tunnels
//                           get in place of the defaults ("tun_N", wss://edge.tunnels.test/connect/ID,
//                           an hour from now, the asked port, "tun-N"); token=none leaves it out
//   GET /__put?ws=ID&kind=K&name=N   with a JSON body line in `doc`: stores a document as another
//                           client would (query `doc`, URL-encoded JSON)
import { createServer } from "node:http";

const port = Number(process.argv[2]);

const users = {
  "dev-standin": { userId: "user_ada", orgId: "org_1", role: "admin", viaDevice: true, email: "ada@example.test",
                   firstName: "Ada", lastName: "Lovelace", plan: "team" },
  "bare-standin": { userId: "user_bare", orgId: "org_2" },
};
const workspaces = [
  { id: "ws-team", name: "Team", slug: "team", region: "eu" },
  { id: "ws 2/odd", name: "Odd id", slug: "odd" },
];

const log = [];
let faults = [];
let deviceToken = "dev-standin";
const stores = new Map(); // workspace id -> Map("kind/name" -> {kind, name, version, doc, deleted})
let settings = null;      // {version, doc, updatedAt}
const tunnels = [];
let tunnelCount = 0;
let tunnelDefaults = {};
const uploads = { "request-history": [], "chain-runs": [], "contract-drift": [] };

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
  res.end(body);
}

function store(ws) {
  if (!stores.has(ws)) stores.set(ws, new Map());
  return stores.get(ws);
}

function put(ws, kind, name, baseVersion, doc) {
  const docs = store(ws);
  const key = `${kind}/${name}`;
  const current = docs.get(key);
  const version = current ? current.version : 0;
  if (baseVersion !== version) return { conflict: version };
  const next = { kind, name, version: version + 1, doc, deleted: false };
  docs.set(key, next);
  return { version: next.version };
}

// A fault that matches answers in its place; true when it took the request over.
async function fault(req, res, body) {
  for (const f of faults) {
    if (f.method !== req.method || !req.url.includes(f.path)) continue;
    if (f.after > 0) { f.after -= 1; return false; }
    if (f.times <= 0) continue;
    f.times -= 1;
    const r = f.reply;
    if (r === "500") { res.writeHead(500, { "content-type": "text/plain" }); res.end("  boom\n"); return true; }
    if (r === "502") { res.writeHead(502); res.end(); return true; }
    if (r === "404") { res.writeHead(404); res.end(); return true; }
    if (r === "badjson") { res.writeHead(200, { "content-type": "application/json" }); res.end("{not json"); return true; }
    if (r === "409bare") { json(res, 409, { error: "stale" }); return true; }
    if (r.startsWith("409:")) { json(res, 409, { serverVersion: Number(r.slice(4)) }); return true; }
    if (r === "drop") { req.socket.destroy(); return true; }
    if (r === "huge") {
      const body = `{"name":"huge","version":1,"doc":"${"x".repeat((64 << 20) + 1)}"}`;
      req.socket.on("error", () => {});  // the client hangs up at its cap
      res.writeHead(200, { "content-type": "application/json", "content-length": body.length });
      res.end(body);
      return true;
    }
    if (r === "dropafter") {
      await api(req, { writeHead() {}, end() { req.socket.destroy(); } }, body);
      return true;
    }
    if (r.startsWith("delay:")) { await new Promise((done) => setTimeout(done, Number(r.slice(6)))); return false; }
  }
  return false;
}

function control(url, res) {
  const q = url.searchParams;
  if (url.pathname === "/__log") return json(res, 200, log.slice(Number(q.get("from") ?? 0)));
  if (url.pathname === "/__logged") return json(res, 200, log.length);
  if (url.pathname === "/__fault") {
    faults.push({ method: q.get("method"), path: q.get("path"), reply: q.get("reply"),
                  times: Number(q.get("times") ?? 1), after: Number(q.get("after") ?? 0) });
    return json(res, 200, { faults: faults.length });
  }
  if (url.pathname === "/__token") { deviceToken = q.get("value"); return json(res, 200, {}); }
  if (url.pathname === "/__put") {
    return json(res, 200, put(q.get("ws"), q.get("kind"), q.get("name"),
                              store(q.get("ws")).get(`${q.get("kind")}/${q.get("name")}`)?.version ?? 0,
                              JSON.parse(q.get("doc"))));
  }
  if (url.pathname === "/__tombstone") {
    const entry = store(q.get("ws")).get(`${q.get("kind")}/${q.get("name")}`);
    if (entry) { entry.deleted = true; entry.version += 1; }
    return json(res, 200, {});
  }
  if (url.pathname === "/__uploads") return json(res, 200, uploads);
  if (url.pathname === "/__tunnels") {
    tunnelDefaults = Object.fromEntries(q.entries());
    return json(res, 200, tunnelDefaults);
  }
  res.writeHead(404); res.end();
}

async function api(req, res, body) {
  const raw = req.url.split("?")[0];
  const url = new URL(req.url, "http://127.0.0.1");
  const token = (req.headers.authorization ?? "").replace(/^Bearer /, "");
  if (token === "no-org") return json(res, 403, { error: "no org" });
  const me = users[token];
  if (!me) return json(res, 401, { error: "bad token" });
  if (req.method === "GET" && raw === "/api/me") return json(res, 200, me);
  if (req.method === "GET" && raw === "/api/workspaces") return json(res, 200, { workspaces, total: 2 });

  if (raw === "/api/user/settings") {
    if (req.method === "GET") return settings ? json(res, 200, settings) : (res.writeHead(404), res.end());
    if (req.method === "PUT") {
      const { baseVersion, doc } = JSON.parse(body);
      const version = settings ? settings.version : 0;
      if (baseVersion !== version) return json(res, 409, { serverVersion: version });
      settings = { version: version + 1, doc, updatedAt: new Date().toISOString() };
      return json(res, 200, { version: settings.version });
    }
  }

  if (raw === "/api/tunnels" && req.method === "POST") {
    const { localPort, label } = JSON.parse(body);
    tunnelCount += 1;
    const d = tunnelDefaults;
    const id = d.id ?? `tun_${tunnelCount}`;
    const tunnel = { id, label, url: `https://t${tunnelCount}.tunnels.test`,
                     connectUrl: d.connectUrl ?? `wss://edge.tunnels.test/connect/${id}`,
                     localPort: d.localPort !== undefined ? Number(d.localPort) : localPort,
                     expiresAt: d.expiresAt ?? new Date(Date.now() + 3600e3).toISOString(), connected: false };
    tunnels.push(tunnel);
    const token = d.token ?? `tun-${tunnelCount}`;
    return json(res, 201, token === "none" ? { tunnel } : { token, tunnel });
  }
  if (raw === "/api/tunnels" && req.method === "GET") return json(res, 200, { tunnels });
  if (raw.startsWith("/api/tunnels/") && req.method === "DELETE") {
    const id = decodeURIComponent(raw.slice("/api/tunnels/".length));
    const at = tunnels.findIndex((t) => t.id === id);
    if (at >= 0) tunnels.splice(at, 1);
    res.writeHead(at >= 0 ? 204 : 404);
    return res.end();
  }

  // Path segments are split before decoding, so an encoded "/" stays inside its segment.
  const parts = raw.split("/").slice(1).map(decodeURIComponent);
  if (parts[0] !== "api" || parts[1] !== "workspaces" || parts.length < 4) return json(res, 404, { error: "no route" });
  const ws = parts[2];
  if (req.method === "POST" && parts.length === 4 && parts[3] in uploads) {
    const list = JSON.parse(body)[{ "request-history": "entries", "chain-runs": "runs", "contract-drift": "findings" }[parts[3]]];
    uploads[parts[3]].push(list);
    return json(res, 201, { inserted: list.length, duplicates: 0 });
  }
  if (parts[3] !== "documents") return json(res, 404, { error: "no route" });
  const docs = store(ws);
  if (parts.length === 4 && req.method === "GET") {
    return json(res, 200, { documents: [...docs.values()].map(({ kind, name, version, deleted }) => ({ kind, name, version, deleted })) });
  }
  if (parts.length !== 6) return json(res, 404, { error: "no route" });
  const [kind, name] = [parts[4], parts[5]];
  const key = `${kind}/${name}`;
  const current = docs.get(key);
  if (req.method === "GET") {
    if (!current) return json(res, 404, { error: "no document" });
    return json(res, 200, { name, version: current.version, doc: current.doc, deleted: current.deleted, kind });
  }
  if (req.method === "PUT") {
    const { baseVersion, doc } = JSON.parse(body);
    const stored = put(ws, kind, name, baseVersion, doc);
    return stored.conflict !== undefined ? json(res, 409, { serverVersion: stored.conflict }) : json(res, 200, stored);
  }
  if (req.method === "DELETE") {
    if (!current || current.deleted) return json(res, 404, { error: "no document" });
    const base = url.searchParams.get("baseVersion");
    if (base !== null && Number(base) !== current.version) return json(res, 409, { serverVersion: current.version });
    current.deleted = true;
    current.version += 1;
    res.writeHead(204);
    return res.end();
  }
  json(res, 405, { error: "method" });
}

const server = createServer((req, res) => {
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (chunk) => { body += chunk; });
  req.on("end", async () => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname.startsWith("/__")) return control(url, res);
    if (url.pathname === "/device") {
      const redirect = url.searchParams.get("redirect");
      const state = url.searchParams.get("state");
      res.writeHead(302, { location: `${redirect}?token=${encodeURIComponent(deviceToken)}&state=${state}` });
      return res.end();
    }
    log.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? null,
               contentType: req.headers["content-type"] ?? null, body });
    if (await fault(req, res, body)) return;
    try {
      await api(req, res, body);
    } catch (e) {
      json(res, 400, { error: String(e) });
    }
  });
});

server.listen(port, "127.0.0.1", () => {
  if (port === 0) console.log(server.address().port);
});
