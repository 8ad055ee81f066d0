// A stand-in for the STS Query API on loopback: node sts-standin.mjs PORT.
// POST / checks the call's SigV4 signature (made with AKIDBASE / base-secret, or with keys it
// issued) and the AssumeRole form of role ReadOnly for sender "ci", then answers in turn:
// success, success without SessionToken, success with a shorter Expiration, 403 with a
// Message, 500 with plain text, and again from the start. Any other path is a signed echo:
// it checks the signature with the keys it issued and answers
// {"verified": bool, "securityToken": the x-amz-security-token header}.
import { createServer } from "node:http";
import { requestOf, sign } from "./sigv4-sign.mjs";

const port = Number(process.argv[2]);
const secrets = new Map([["AKIDBASE", "base-secret"]]);
const expectedForm =
  "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2FReadOnly" +
  "&RoleSessionName=morvane-ci&DurationSeconds=3600";
let turn = 0;
let issued = 0;

function dateOf(amzDate) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(amzDate ?? "");
  return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) / 1000 : NaN;
}

// Re-signs what arrived with the signed headers only and compares the signatures.
async function verified(req, body) {
  const auth = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/\d{8}\/([^/]*)\/([^/]+)\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(
    req.headers.authorization ?? "");
  if (!auth) return false;
  const [, keyId, region, service, signedHeaders, signature] = auth;
  const secret = secrets.get(keyId);
  if (!secret) return false;
  const headers = {};
  for (const name of signedHeaders.split(";")) {
    if (name !== "host" && req.headers[name] === undefined) return false;
    if (name !== "host") headers[name] = req.headers[name];
  }
  const c = {
    method: req.method,
    url: `http://${req.headers.host}${req.url}`,
    headers,
    body,
    region,
    service,
    accessKeyId: keyId,
    secretAccessKey: secret,
    sessionToken: req.headers["x-amz-security-token"],
    time: dateOf(req.headers["x-amz-date"]),
  };
  const again = await sign(requestOf(c), c);
  return again.authorization === req.headers.authorization;
}

function credentialsXml(withToken, expiresInSeconds) {
  issued += 1;
  const keyId = `ASIAISSUED${issued}`;
  const token = `session-token-${issued}`;
  secrets.set(keyId, `issued-secret-${issued}`);
  const expiration = new Date(Date.now() + expiresInSeconds * 1000).toISOString();
  return `<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleResult>
    <Credentials>
      <AccessKeyId>
        ${keyId}
      </AccessKeyId>
      <SecretAccessKey>issued-secret-${issued}</SecretAccessKey>
      ${withToken ? `<SessionToken>${token}</SessionToken>` : ""}
      <Expiration>${expiration}</Expiration>
    </Credentials>
  </AssumeRoleResult>
</AssumeRoleResponse>`;
}

createServer(async (req, res) => {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = Buffer.concat(chunks).toString("utf8");
  const ok = await verified(req, body);
  if (req.url !== "/") {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ verified: ok, securityToken: req.headers["x-amz-security-token"] ?? null }));
    return;
  }
  if (!ok) {
    res.writeHead(400, { "content-type": "text/plain" });
    res.end("the signature does not verify");
    return;
  }
  if (body !== expectedForm || req.headers["content-type"] !== "application/x-www-form-urlencoded; charset=utf-8") {
    res.writeHead(400, { "content-type": "text/plain" });
    res.end(`unexpected form ${body}`);
    return;
  }
  const answer = turn % 5;
  turn += 1;
  if (answer === 0) {
    res.writeHead(200, { "content-type": "text/xml" });
    res.end(credentialsXml(true, 3600));
  } else if (answer === 1) {
    res.writeHead(200, { "content-type": "text/xml" });
    res.end(credentialsXml(false, 3600));
  } else if (answer === 2) {
    res.writeHead(200, { "content-type": "text/xml" });
    res.end(credentialsXml(true, 600));
  } else if (answer === 3) {
    res.writeHead(403, { "content-type": "text/xml" });
    res.end(`<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>
<Message>User is not authorized to perform: sts:AssumeRole</Message></Error></ErrorResponse>`);
  } else {
    res.writeHead(500, { "content-type": "text/plain" });
    res.end("internal failure");
  }
}).listen(port, "127.0.0.1");
