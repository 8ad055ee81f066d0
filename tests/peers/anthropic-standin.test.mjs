// The official client library reads the Messages API stand-in as it reads the real service:
// its streams, its tool replies and its error bodies. node --test anthropic-standin.test.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import Anthropic from "@anthropic-ai/sdk";

let standin;
let client;

before(async () => {
  standin = spawn("node", [join(dirname(fileURLToPath(import.meta.url)), "anthropic-standin.mjs"), "0"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((done) => standin.stdout.once("data", (chunk) => done(String(chunk).trim())));
  client = new Anthropic({ apiKey: "sk-standin", baseURL: `http://127.0.0.1:${port}`, maxRetries: 0 });
});

after(() => standin?.kill());

const ask = { max_tokens: 8192, messages: [{ role: "user", content: "q" }] };

test("streams read to their final message", async () => {
  for (const [model, text, tokens] of [
    ["chunks", "Hello, Gr\u00fc\u00dfe \u{1F680} CRLF two ", 12],
    ["nousage", "ab", 1],
    ["claude-haiku-4-5", "Use `POST /users` to **create** a user.\n- <b>name</b> is required", 9],
  ]) {
    const message = await client.messages.stream({ model, ...ask }).finalMessage();
    assert.equal(message.content.map((block) => block.text).join(""), text, model);
    assert.equal(message.usage.output_tokens, tokens, model);
  }
});

test("an error event fails the stream with its message", async () => {
  await assert.rejects(client.messages.stream({ model: "error-event", ...ask }).finalMessage(), /Overloaded/);
});

test("tool replies and error bodies", async () => {
  const tools = [{ name: "fill_body", description: "d", input_schema: { type: "object" } }];
  const reply = await client.messages.create({ model: "tool", ...ask, tools, tool_choice: { type: "tool", name: "fill_body" } });
  const use = reply.content.find((block) => block.type === "tool_use");
  assert.deepEqual(use.input, { contentType: "application/json", content: '{"email":"ada@example.test"}' });
  const refusal = await client.messages.create({ model: "tool-refusal", ...ask, tools });
  assert.equal(refusal.stop_reason, "refusal");
  await assert.rejects(client.messages.create({ model: "status-401", ...ask }), (error) => error.status === 401 && /invalid x-api-key/.test(error.message));
  const wrong = new Anthropic({ apiKey: "sk-other", baseURL: client.baseURL, maxRetries: 0 });
  await assert.rejects(wrong.messages.create({ model: "tool", ...ask }), (error) => error instanceof Anthropic.AuthenticationError);
});
