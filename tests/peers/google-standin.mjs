// Google's identity endpoints for one Firebase project, on loopback:
//   node google-standin.mjs PORT SERVICE_ACCOUNT_PUBLIC.pem API_KEY PROJECT_ID
// POST /v1/accounts:signInWithPassword?key=API_KEY   {"email","password","returnSecureToken"[,"tenantId"]}
//      accepts the password "pw-" + email; answers an idToken naming the email, expiresIn "+600"
// POST /v1/accounts:signInWithCustomToken?key=API_KEY  {"token","returnSecureToken"[,"tenantId"]}
//      verifies the custom token with jose against the service account's key; expiresIn is a number
// POST /token  the JWT-bearer grant; verifies the assertion with jose (aud = this URL,
//      scope = cloud-platform) and answers an access token
// GET  /v1/projects/PROJECT_ID/accounts:batchGet?maxResults=500[&nextPageToken=T]  three pages
//      of accounts; the page tokens hold "+", "/" and "="; needs the access token
// Any body whose JSON keys come in another order than the documented one is refused with 400.
// Prints the port once listening.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { importSPKI, jwtVerify } from 'jose';

const [portArg, keyFile, apiKey, projectId] = process.argv.slice(2);
const port = Number(portArg ?? 0);
const origin = `http://127.0.0.1:${port}`;
const key = await importSPKI(readFileSync(keyFile, 'utf8'), 'RS256');
const accessToken = 'ya29.stand-in-access';
const pages = [
  { token: undefined, next: 'p2+a/b=', users: [
    { localId: 'u1', email: 'ann@example.test', displayName: 'Ann' },
    { localId: 'u2', displayName: 'Bob' },
  ] },
  { token: 'p2+a/b=', next: 'p3/+==', users: [{ localId: 'u3', email: '' }, { email: 'nolocal@example.test' }] },
  { token: 'p3/+==', next: '', users: [{ localId: 'u4', email: 'dee@example.test' }] },
];

const b64url = (text) => Buffer.from(text).toString('base64url');
const idToken = (claims) => `${b64url('{"alg":"none"}')}.${b64url(JSON.stringify(claims))}.sig`;

function send(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

function keysAre(body, keys) {
  return JSON.stringify(Object.keys(body)) === JSON.stringify(keys);
}

async function signIn(url, body, res) {
  if (url.searchParams.get('key') !== apiKey) return send(res, 400, { error: { message: 'API_KEY_INVALID' } });
  const tenant = body.tenantId !== undefined ? ['tenantId'] : [];
  if (url.pathname === '/v1/accounts:signInWithPassword') {
    if (!keysAre(body, ['email', 'password', 'returnSecureToken', ...tenant]) || body.returnSecureToken !== true)
      return send(res, 400, { error: { message: 'bad body order ' + Object.keys(body) } });
    if (body.password !== `pw-${body.email}`) return send(res, 400, { error: { message: 'INVALID_PASSWORD' } });
    return send(res, 200, { idToken: idToken({ sub: body.email, tenant: body.tenantId ?? null }), expiresIn: '+600' });
  }
  if (!keysAre(body, ['token', 'returnSecureToken', ...tenant]))
    return send(res, 400, { error: { message: 'bad body order ' + Object.keys(body) } });
  try {
    const { payload } = await jwtVerify(body.token, key, {
      algorithms: ['RS256'],
      audience: 'https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit',
    });
    if (payload.tenant_id !== body.tenantId) throw new Error('tenant differs');
    return send(res, 200, { idToken: idToken({ sub: payload.uid, tenant: payload.tenant_id ?? null }), expiresIn: 120 });
  } catch (e) {
    return send(res, 400, { error: { message: `INVALID_CUSTOM_TOKEN ${e.message}` } });
  }
}

async function token(text, res) {
  const form = new URLSearchParams(text);
  if (JSON.stringify([...form.keys()]) !== '["grant_type","assertion"]' ||
      form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer')
    return send(res, 400, { error: 'unsupported_grant_type' });
  try {
    const { payload } = await jwtVerify(form.get('assertion'), key, { algorithms: ['RS256'], audience: `${origin}/token` });
    if (payload.scope !== 'https://www.googleapis.com/auth/cloud-platform') throw new Error('scope');
    if (payload.exp - payload.iat !== 3600) throw new Error('lifetime');
    return send(res, 200, { access_token: accessToken, expires_in: 3599, token_type: 'Bearer' });
  } catch (e) {
    return send(res, 400, { error: 'invalid_grant', error_description: e.message });
  }
}

function batchGet(url, req, res) {
  if (req.headers.authorization !== `Bearer ${accessToken}`) return send(res, 401, { error: { message: 'UNAUTHENTICATED' } });
  if (url.pathname !== `/v1/projects/${encodeURIComponent(projectId)}/accounts:batchGet`)
    return send(res, 400, { error: { message: 'CONFIGURATION_NOT_FOUND' } });
  if (url.searchParams.get('maxResults') !== '500') return send(res, 400, { error: { message: 'maxResults' } });
  const given = url.searchParams.get('nextPageToken') ?? undefined;
  const page = pages.find((p) => p.token === given);
  if (!page) return send(res, 400, { error: { message: `INVALID_PAGE_SELECTION ${given}` } });
  return send(res, 200, page.next ? { users: page.users, nextPageToken: page.next } : { users: page.users, nextPageToken: '' });
}

const server = createServer((req, res) => {
  let text = '';
  req.on('data', (chunk) => (text += chunk));
  req.on('end', async () => {
    const url = new URL(req.url, origin);
    if (req.method === 'POST' && url.pathname === '/token') return token(text, res);
    if (req.method === 'POST' && url.pathname.startsWith('/v1/accounts:')) {
      let body;
      try { body = JSON.parse(text); } catch { return send(res, 400, { error: { message: 'not JSON' } }); }
      return signIn(url, body, res);
    }
    if (req.method === 'GET' && url.pathname.endsWith('/accounts:batchGet')) return batchGet(url, req, res);
    return send(res, 404, { error: { message: 'NOT_FOUND' } });
  });
});
server.listen(port, '127.0.0.1', () => console.log(server.address().port));
