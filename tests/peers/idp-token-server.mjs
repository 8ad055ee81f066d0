// An OAuth 2.0 server whose token route sits where an identity service puts it:
//   node idp-token-server.mjs PORT TOKEN_PATH [CERT.pem KEY.pem]
// over https when a certificate is given. One confidential client, "machine" with the secret
// "machine-secret" (client_secret_post), may use the client-credentials grant with the scope
// "api:read". It also answers the Management API's user list, GET /api/v2/users with the
// documented query: a bare array for the token "mgmt-array", {"users": [...]} for "mgmt-object",
// 401 otherwise. Prints the port once listening.
import { createServer as createHttp } from 'node:http';
import { createServer as createHttps } from 'node:https';
import { readFileSync } from 'node:fs';
import Provider from 'oidc-provider';

const [portArg, tokenPath, certFile, keyFile] = process.argv.slice(2);
const port = Number(portArg ?? 0);
const scheme = certFile ? 'https' : 'http';

const provider = new Provider(`${scheme}://127.0.0.1:${port}`, {
  clients: [
    {
      client_id: 'machine',
      client_secret: 'machine-secret',
      grant_types: ['client_credentials'],
      redirect_uris: [],
      response_types: [],
      token_endpoint_auth_method: 'client_secret_post',
      scope: 'api:read',
    },
  ],
  features: { clientCredentials: { enabled: true }, devInteractions: { enabled: false } },
  scopes: ['api:read'],
  routes: { token: tokenPath },
  ttl: { ClientCredentials: 600 },
});
provider.proxy = false;

const users = [
  { email: 'ann@example.test', name: 'Ann', user_id: 'auth0|1' },
  { user_id: 'auth0|2' },
  { email: '', name: 'Nobody' },
  { email: 'cy@example.test', user_id: 'auth0|3' },
];
const oidc = provider.callback();
function handle(req, res) {
  if (!req.url.startsWith('/api/v2/users')) return oidc(req, res);
  const json = (status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  if (req.url !== '/api/v2/users?per_page=100&fields=email,name,user_id&include_fields=true')
    return json(400, { message: `unexpected target ${req.url}` });
  if (req.headers.authorization === 'Bearer mgmt-array') return json(200, users);
  if (req.headers.authorization === 'Bearer mgmt-object') return json(200, { users, total: users.length });
  return json(401, { statusCode: 401, error: 'Unauthorized', message: 'Invalid token' });
}

const server = certFile
  ? createHttps({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, handle)
  : createHttp(handle);
server.listen(port, '127.0.0.1', () => console.log(server.address().port));
