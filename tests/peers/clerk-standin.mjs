// A stand-in for one Clerk instance on loopback: node clerk-standin.mjs PORT (0: any free port,
// printed on standard output).
// The Backend API answers under /backend, the Frontend API under /frontend, both with the
// documented paths after that prefix. The Backend API wants "Authorization: Bearer sk_test_standin".
// The Frontend API knows its client by the `authorization` header it handed out or by the
// __client cookie, and checks the dev-browser token on every call after the dev browser.
// Test controls:
//   GET /__log            every API request so far: method, url, the headers that matter, body
//   GET /__mode?...       devBrowser=top|jwt|nested|404|none, clientHeader=1|0,
//                         sessionAt=nested|top|bad (where sign_ins puts created_session_id),
//                         users=array|data|object|text (the users reply's shape),
//                         organizations=ok|403
//   GET /__end-sessions   ends every session, as a sign-out in Clerk would
import { createServer } from "node:http";

const port = Number(process.argv[2]);
const secretKey = "sk_test_standin";

const users = [
  {
    id: "user_alice",
    username: "alice",
    first_name: "Alice",
    last_name: "Liddell",
    primary_email_address_id: "idn_2",
    email_addresses: [
      { id: "idn_1", email_address: "old@alice.test" },
      { id: "idn_2", email_address: "alice@wonder.test" },
    ],
  },
  {
    id: "user_bob",
    primary_email_address_id: "idn_x",
    email_addresses: [
      { id: "idn_3", email_address: "bob@builder.test" },
      { id: "idn_4", email_address: "bob@other.test" },
    ],
  },
  { id: "user_carol", username: "carol", email_addresses: [] },
  { id: "user_dave", first_name: "Dave", username: "" },
  { id: "user_eve" },
  // An id that needs percent-encoding in a path.
  { id: "user/odd id", username: "odd" },
];
const organizations = [
  { object: "organization", id: "org_acme", name: "Acme", slug: "acme" },
  { object: "organization", id: "org_globex", name: "", slug: "globex" },
  { object: "organization", id: "org_bare", name: "" },
  { object: "organization", name: "no id" },
];
const memberships = [
  { org: "org_acme", user: "user_alice", role: "org:admin" },
  { org: "org_globex", user: "user_alice", role: "org:member" },
  { org: "org_bare", user: "user_bob" },
  { org: "org_acme", user: "user/odd id", role: "org:member" },
];

const mode = { devBrowser: "top", clientHeader: "1", sessionAt: "nested", users: "array", organizations: "ok" };
const log = [];
const devBrowsers = new Set();
const tickets = new Map(); // ticket -> user id, redeemable once
const clients = new Map(); // client token -> set of session ids
const sessions = new Map(); // session id -> {user, org, client, active}
let serial = 0;

function b64url(text) {
  return Buffer.from(text).toString("base64url");
}

function jwtFor(session, template) {
  const claims = { sub: session.user, sid: session.id, n: ++serial };
  if (session.org) claims.org_id = session.org;
  if (template) claims.template = template;
  return `${b64url('{"alg":"none","typ":"JWT"}')}.${b64url(JSON.stringify(claims))}.c2ln`;
}

function send(res, status, body, headers = {}) {
  res.writeHead(status, { "content-type": "application/json", ...headers });
  res.end(typeof body === "string" ? body : JSON.stringify(body));
}

function error(res, status, code) {
  send(res, status, { errors: [{ code, message: code.replaceAll("_", " ") }] });
}

function orgJson(id) {
  return organizations.find((o) => o.id === id);
}

function membershipJson(m) {
  return {
    object: "organization_membership",
    id: `orgmem_${m.org}_${m.user}`,
    role: m.role,
    organization: orgJson(m.org),
    public_user_data: { user_id: m.user, identifier: m.user },
  };
}

function cookieClient(req) {
  const match = /(?:^|;\s*)__client=([^;]+)/.exec(req.headers.cookie ?? "");
  return match ? match[1] : undefined;
}

function backend(req, res, path, url, body) {
  if (req.headers.authorization !== `Bearer ${secretKey}`) return error(res, 401, "authentication_invalid");
  let m;
  if (req.method === "POST" && path === "/v1/sign_in_tokens") {
    if (req.headers["content-type"] !== "application/json") return error(res, 415, "unsupported_media_type");
    let parsed;
    try {
      parsed = JSON.parse(body);
    } catch {
      return error(res, 400, "malformed_json");
    }
    if (Object.keys(parsed).join() !== "user_id") return error(res, 422, "unexpected_fields");
    if (!users.some((u) => u.id === parsed.user_id)) return error(res, 404, "resource_not_found");
    const token = `ticket_${++serial}`;
    tickets.set(token, parsed.user_id);
    return send(res, 200, { object: "sign_in_token", id: `sit_${serial}`, user_id: parsed.user_id, token,
                            status: "pending" });
  }
  if (req.method === "POST" && (m = /^\/v1\/sessions\/([^/]+)\/tokens$/.exec(path))) {
    const session = sessions.get(decodeURIComponent(m[1]));
    if (!session || !session.active) return error(res, 404, "resource_not_found");
    if (body !== "") return error(res, 400, "unexpected_body");
    return send(res, 200, { object: "token", jwt: jwtFor(session) });
  }
  if (req.method !== "GET" || url.searchParams.get("limit") !== "100") return error(res, 404, "resource_not_found");
  if (path === "/v1/users") {
    switch (mode.users) {
      case "data": return send(res, 200, { data: users, total_count: users.length });
      case "object": return send(res, 200, { data: { users }, total_count: users.length });
      case "text": return send(res, 200, "users, not JSON");
      default: return send(res, 200, users);
    }
  }
  if (path === "/v1/organizations") {
    if (mode.organizations === "403") return error(res, 403, "feature_not_enabled");
    return send(res, 200, { data: organizations, total_count: organizations.length });
  }
  if ((m = /^\/v1\/organizations\/([^/]+)\/memberships$/.exec(path))) {
    const id = decodeURIComponent(m[1]);
    if (!orgJson(id)) return error(res, 404, "resource_not_found");
    const data = memberships.filter((x) => x.org === id).map(membershipJson);
    return send(res, 200, { data, total_count: data.length });
  }
  if ((m = /^\/v1\/users\/([^/]+)\/organization_memberships$/.exec(path))) {
    const id = decodeURIComponent(m[1]);
    if (!users.some((u) => u.id === id)) return error(res, 404, "resource_not_found");
    const data = memberships.filter((x) => x.user === id).map(membershipJson);
    return send(res, 200, { data, total_count: data.length });
  }
  return error(res, 404, "resource_not_found");
}

function frontend(req, res, path, url, body) {
  if (req.method !== "POST") return error(res, 405, "method_not_allowed");
  if (path === "/v1/dev_browser") {
    const token = `dvb_${++serial}`;
    devBrowsers.add(token);
    switch (mode.devBrowser) {
      case "404": return error(res, 404, "resource_not_found");
      case "none": return send(res, 200, { object: "dev_browser", id: token });
      case "jwt": return send(res, 200, { object: "dev_browser", jwt: token });
      case "nested": return send(res, 200, { response: { token } });
      default: return send(res, 200, { object: "dev_browser", id: `id_${token}`, token });
    }
  }
  const dbJwt = url.searchParams.get("__clerk_db_jwt");
  if (dbJwt !== null && !devBrowsers.has(dbJwt)) return error(res, 401, "dev_browser_unauthenticated");
  const form = new URLSearchParams(body);
  if (path === "/v1/client/sign_ins") {
    if (req.headers["content-type"] !== "application/x-www-form-urlencoded") return error(res, 415, "unsupported");
    if ([...form.keys()].join() !== "strategy,ticket" || form.get("strategy") !== "ticket") {
      return error(res, 422, "form_param_invalid");
    }
    const user = tickets.get(form.get("ticket"));
    if (!user) return error(res, 422, "ticket_invalid");
    tickets.delete(form.get("ticket"));
    const client = `client_${++serial}`;
    const session = { id: `sess_${serial}`, user, org: null, client, active: true };
    sessions.set(session.id, session);
    clients.set(client, new Set([session.id]));
    const headers = { "set-cookie": `__client=${client}; Path=/; HttpOnly` };
    if (mode.clientHeader === "1") headers.authorization = client;
    const attempt = { object: "sign_in_attempt", id: `sia_${serial}`, status: "complete" };
    let answer;
    if (mode.sessionAt === "top") answer = { ...attempt, created_session_id: session.id };
    else if (mode.sessionAt === "bad") answer = { response: { ...attempt, created_session_id: 7 }, created_session_id: session.id };
    else answer = { response: { ...attempt, created_session_id: session.id }, client: { id: client } };
    return send(res, 200, answer, headers);
  }
  const m = /^\/v1\/client\/sessions\/([^/]+)\/(touch|tokens)$/.exec(path);
  if (!m) return error(res, 404, "resource_not_found");
  const client = req.headers.authorization ?? cookieClient(req);
  const id = decodeURIComponent(m[1]);
  const session = sessions.get(id);
  if (!client || !clients.get(client)?.has(id) || !session) return error(res, 401, "signed_out");
  if (!session.active) return error(res, 401, "session_ended");
  if (m[2] === "touch") {
    const org = form.get("active_organization_id");
    if ([...form.keys()].join() !== "active_organization_id") return error(res, 422, "form_param_invalid");
    if (!memberships.some((x) => x.org === org && x.user === session.user)) return error(res, 403, "not_a_member");
    session.org = org;
    return send(res, 200, { response: { object: "session", id, last_active_organization_id: org } });
  }
  if (body !== "") return error(res, 400, "unexpected_body");
  return send(res, 200, { object: "token", jwt: jwtFor(session, url.searchParams.get("template")) });
}

const server = createServer(async (req, res) => {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = Buffer.concat(chunks).toString("utf8");
  const url = new URL(req.url, `http://${req.headers.host}`);
  if (url.pathname === "/__log") return send(res, 200, log);
  if (url.pathname === "/__mode") {
    for (const [key, value] of url.searchParams) mode[key] = value;
    return send(res, 200, mode);
  }
  if (url.pathname === "/__end-sessions") {
    for (const session of sessions.values()) session.active = false;
    return send(res, 200, {});
  }
  log.push({
    method: req.method,
    url: req.url,
    authorization: req.headers.authorization ?? null,
    cookie: req.headers.cookie ?? null,
    contentType: req.headers["content-type"] ?? null,
    body,
  });
  // The raw path keeps its percent-encoding, so an id with "/" stays one segment.
  const raw = req.url.split("?")[0];
  if (raw.startsWith("/backend/")) return backend(req, res, raw.slice("/backend".length), url, body);
  if (raw.startsWith("/frontend/")) return frontend(req, res, raw.slice("/frontend".length), url, body);
  return error(res, 404, "resource_not_found");
});
server.listen(port, "127.0.0.1", () => {
  if (port === 0) console.log(server.address().port);
});
