// Signs request descriptions with the npm SigV4 signer, as an independent reference:
// node sigv4-sign.mjs IN.json OUT.json, where IN holds an array of
// {method, url, query, headers, body, region, service, accessKeyId, secretAccessKey, sessionToken, time}
// (time in seconds since 1970) and OUT receives, for each, the headers the signer added.
import { readFileSync, writeFileSync } from "node:fs";
import { Sha256 } from "@aws-crypto/sha256-js";
import { HttpRequest } from "@smithy/protocol-http";
import { SignatureV4 } from "@smithy/signature-v4";

export function requestOf(c) {
  const url = new URL(c.url);
  const query = {};
  const add = (name, value) => {
    query[name] = name in query ? [].concat(query[name], value) : value;
  };
  for (const [name, value] of url.searchParams) add(name, value);
  for (const [name, value] of Object.entries(c.query ?? {})) add(name, value);
  return new HttpRequest({
    method: c.method,
    protocol: url.protocol,
    hostname: url.hostname,
    port: url.port ? Number(url.port) : undefined,
    path: url.pathname,
    query,
    headers: { ...(c.headers ?? {}), host: url.host },
    body: c.body ?? "",
  });
}

export async function sign(request, c) {
  const s3 = c.service.toLowerCase() === "s3";
  const signer = new SignatureV4({
    credentials: { accessKeyId: c.accessKeyId, secretAccessKey: c.secretAccessKey, sessionToken: c.sessionToken },
    region: c.region,
    service: c.service,
    sha256: Sha256,
    uriEscapePath: !s3,
    applyChecksum: s3,
  });
  const signed = await signer.sign(request, {
    signingDate: new Date(Math.max(c.time, 0) * 1000),
    unsignableHeaders: new Set(["content-length", "accept-encoding"]),
  });
  return signed.headers;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
  const out = [];
  for (const c of cases) {
    const headers = await sign(requestOf(c), c);
    out.push({
      authorization: headers.authorization,
      "x-amz-date": headers["x-amz-date"],
      "x-amz-content-sha256": headers["x-amz-content-sha256"] ?? null,
      "x-amz-security-token": headers["x-amz-security-token"] ?? null,
    });
  }
  writeFileSync(process.argv[3], JSON.stringify(out));
}
