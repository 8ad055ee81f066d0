// A stand-in for the Anthropic Messages API on loopback: node anthropic-standin.mjs PORT (0: any
// free port, printed on standard output).
// POST /v1/messages wants the key "sk-standin" (x-api-key, or Authorization: Bearer) and a dated
// anthropic-version header, and answers as the documented API does: server-sent events when the
// body asks for `stream`, else one message.
// The `model` picks the reply:
//   streamed: "chunks" (deltas cut across chunks anywhere, a character split between two chunks,
//   CRLF lines, two data lines in one frame, two usage counts), "nousage", "error-event",
//   "silent" (one delta, then nothing), "pings" (one delta, then a ping every 200 ms), "endless"
//   (deltas without end), "unframed" (bytes that never end a frame), "many:N" (N small deltas),
//   "empty-deltas" (one delta, then every 200 ms a text and a tool-input delta that add nothing),
//   "no-stop" (deltas, then the end without message_stop), "json-200" (a 200 with a JSON
//   message instead of events), "huge-head" (a head of 100,000 header lines), "status-401",
//   "status-500-text";
//   tool calls: "tool" (a text block, then two tool_use blocks), "tool-refusal", "tool-none",
//   "tool-notjson", "tool-unsafe" (a draft outside the tool's schema: TRACE, a javascript: URL, a
//   header value with CR LF); the tool_use input depends on the tool's name. Any other model (a real id)
//   streams a short Markdown answer and calls tools as "tool" does; asked "long answer N x S", it
//   streams N deltas of about S characters each instead, Markdown lines and code fences among them.
// GET /__last answers the last /v1/messages request: its headers and its body as received.
import { createServer } from "node:http";

const port = Number(process.argv[2]);
let last = null;

const draftInput = {
  name: "Create user",
  method: "post",
  url: "{{baseUrl}}/users",
  query: [{ name: "b", value: "1" }, { name: "a", value: "2" }, { name: "b", value: "3" }],
  headers: [{ name: "X-Trace", value: "on" }, { name: "Skipped", value: 5 }],
  body: { contentType: "application/json", content: '{"name":"Ada"}' },
};
const fillInput = { contentType: "application/json", content: '{"email":"ada@example.test"}' };

function sse(type, data) {
  return `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
}

function delta(text) {
  return sse("content_block_delta", { index: 0, delta: { type: "text_delta", text } });
}

const start = sse("message_start", {
  message: { id: "msg_standin", type: "message", role: "assistant", content: [], model: "standin",
             stop_reason: null, stop_sequence: null, usage: { input_tokens: 3, output_tokens: 1 } },
}) + sse("content_block_start", { index: 0, content_block: { type: "text", text: "" } });
const stop = sse("content_block_stop", { index: 0 });

function usage(n) {
  return sse("message_delta", { delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: n } });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Writes the bytes in pieces of `size`, each flushed on its own.
async function inPieces(res, bytes, size) {
  for (let at = 0; at < bytes.length; at += size) {
    res.write(bytes.subarray(at, at + size));
    await sleep(2);
  }
}

async function stream(model, res, question = '') {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  if (model === "chunks") {
    const crlf = delta("CRLF ").replaceAll("\n", "\r\n").replace(/\r\n\r\n$/, "\r\n\n");
    const twoLines = 'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,\ndata:"delta":{"type":"text_delta","text":"two "}}\n\n';
    const text = start + delta("Hel") + delta("lo, ") + delta("Gr\u00fc\u00dfe \ud83d\ude80 ") + sse("ping", {}) + crlf +
      twoLines + usage(7) + sse("message_delta", { delta: { stop_reason: null }, usage: { output_tokens: "x" } }) + usage(12) + stop +
      sse("message_stop", {}) + 'data: {"type":"content_block_delta","delta":{"text":"lost"}}';
    const bytes = Buffer.from(text);
    // Cut inside the rocket's four bytes, then in pieces of seven.
    const rocket = bytes.indexOf(Buffer.from("\ud83d\ude80")) + 2;
    res.write(bytes.subarray(0, rocket));
    await sleep(5);
    await inPieces(res, bytes.subarray(rocket), 7);
  } else if (model === "nousage") {
    res.write(start + delta("a") + delta("b") + stop + sse("message_stop", {}));
  } else if (model === "error-event") {
    res.write(start + delta("partial "));
    await sleep(5);
    res.write(sse("error", { error: { type: "overloaded_error", message: "Overloaded" } }) + delta("after"));
  } else if (model === "silent") {
    res.write(start + delta("then nothing"));
    return;  // the connection stays open
  } else if (model === "pings") {
    res.write(start + delta("then pings"));
    const timer = setInterval(() => res.write(sse("ping", {})), 200);
    res.on("close", () => clearInterval(timer));
    return;
  } else if (model === "empty-deltas") {
    res.write(start + delta("then empty"));
    const empty = delta("") + sse("content_block_delta", { index: 1, delta: { type: "input_json_delta", partial_json: "" } });
    const timer = setInterval(() => res.write(empty), 200);
    res.on("close", () => clearInterval(timer));
    return;
  } else if (model === "no-stop") {
    res.write(start + delta("cut ") + delta("short") + stop);
  } else if (model === "endless") {
    const piece = delta("x".repeat(1000));
    res.write(start);
    let open = true;
    res.on("close", () => { open = false; });
    while (open) if (!res.write(piece)) await new Promise((resolve) => res.once("drain", resolve));
    return;
  } else if (model === "unframed") {
    let open = true;
    res.on("close", () => { open = false; });
    const piece = Buffer.alloc(64 * 1024, 0x61);
    res.write("data: ");
    while (open) if (!res.write(piece)) await new Promise((resolve) => res.once("drain", resolve));
    return;
  } else if (model.startsWith("many:")) {
    const n = Number(model.slice(5));
    res.write(start);
    let batch = "";
    for (let i = 0; i < n; i++) {
      batch += delta(`t${i} `);
      if (batch.length > 16384) {
        if (!res.write(batch)) await new Promise((resolve) => res.once("drain", resolve));
        batch = "";
      }
    }
    res.write(batch + stop + usage(n) + sse("message_stop", {}));
  } else if (/long answer (\d+) x (\d+)/.test(question)) {
    const [, count, size] = question.match(/long answer (\d+) x (\d+)/).map(Number);
    res.write(start);
    for (let i = 0; i < count; i++) {
      const line = i % 10 === 9 ? "```\n" : i % 3 === 0 ? `- item **${i}** ` : `line ${i} `;
      const piece = delta(line + "x".repeat(Math.max(0, size - line.length - 1)) + "\n");
      if (!res.write(piece)) await new Promise((resolve) => res.once("drain", resolve));
    }
    res.write(usage(count) + stop + sse("message_stop", {}));
  } else {
    // Any real model id: a short Markdown answer with markup that must arrive as text.
    res.write(start + delta("Use `POST /users` to **create** a user.\n") + delta("- <b>name</b> is required"));
    res.write(usage(9) + stop + sse("message_stop", {}));
  }
  res.end();
}

function tool(model, body, res) {
  const name = body.tools?.[0]?.name;
  const input = name === "draft_request" ? draftInput : name === "fill_body" ? fillInput : {};
  const use = (value) => ({ type: "tool_use", id: "toolu_standin", name, input: value });
  let content = [{ type: "text", text: "Here it is." }, use(input), use({ name: "second" })];
  let stopReason = "tool_use";
  if (model === "tool-unsafe" && name === "draft_request")
    content = [use({ ...draftInput, method: "TRACE", url: "javascript:alert(1)",
                     headers: [{ name: "X-Ok", value: "1" }, { name: "X-Split", value: "a\r\nSet-Cookie: s=1" }] })];
  if (model === "tool-refusal") stopReason = "refusal";
  if (model === "tool-none") content = [{ type: "text", text: "No tool for you." }];
  if (model === "tool-notjson") {
    res.writeHead(200, { "content-type": "application/json" });
    res.end("{not json");
    return;
  }
  res.writeHead(200, { "content-type": "application/json" });
  res.end(JSON.stringify({
    id: "msg_standin", type: "message", role: "assistant", model: "standin", content,
    stop_reason: stopReason, stop_sequence: null, usage: { input_tokens: 3, output_tokens: 5 },
  }));
}

function apiError(res, status, type, message) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify({ type: "error", error: { type, message } }));
}

const server = createServer((req, res) => {
  if (req.method === "GET" && req.url === "/__last") {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(last));
    return;
  }
  if (req.url !== "/v1/messages") {
    apiError(res, 404, "not_found_error", "Not found");
    return;
  }
  const chunks = [];
  req.on("data", (chunk) => chunks.push(chunk));
  req.on("end", () => {
    const raw = Buffer.concat(chunks).toString("utf8");
    last = { method: req.method, headers: req.headers, body: raw };
    if (req.method !== "POST") return apiError(res, 405, "invalid_request_error", "Method not allowed");
    // The service takes the key as x-api-key; newer client libraries send it as a bearer token.
    const key = req.headers["x-api-key"] ?? req.headers.authorization?.replace(/^Bearer /, "");
    if (key !== "sk-standin")
      return apiError(res, 401, "authentication_error", "invalid x-api-key");
    // Any dated version is taken, as the service takes the ones it knows; the tests read /__last.
    if (!/^\d{4}-\d{2}-\d{2}$/.test(req.headers["anthropic-version"] ?? ""))
      return apiError(res, 400, "invalid_request_error", "anthropic-version header is required");
    let body;
    try {
      body = JSON.parse(raw);
    } catch {
      return apiError(res, 400, "invalid_request_error", "body is not JSON");
    }
    const model = String(body.model ?? "");
    if (model === "status-401") return apiError(res, 401, "authentication_error", "invalid x-api-key");
    if (model === "status-500-text") {
      res.writeHead(500, { "content-type": "text/plain" });
      res.end("\u00e9".repeat(1000));
      return;
    }
    if (model === "huge-head") {
      const lines = Array.from({ length: 100000 }, (_, i) => `x-h${i}: v\r\n`).join("");
      res.socket.end(`HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n${lines}\r\n`);
      return;
    }
    if (body.stream === true && model === "json-200") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ type: "message", role: "assistant", content: [{ type: "text", text: "not streamed" }] }));
      return;
    }
    if (body.stream === true) stream(model, res, JSON.stringify(body.messages ?? [])).catch(() => res.destroy());
    else tool(model, body, res);
  });
});

server.listen(port, "127.0.0.1", () => {
  if (port === 0) console.log(server.address().port);
});
