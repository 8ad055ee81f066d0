// Supabase Auth for one project on loopback: node supabase-standin.mjs PORT ANON_KEY SERVICE_ROLE_KEY
// POST /auth/v1/token?grant_type=password  needs apikey ANON_KEY and the body {"email","password"} in
//      that order; the password must be "pw-" + email; answers a fixed JWT for the email
// GET  /auth/v1/admin/users  needs apikey and bearer SERVICE_ROLE_KEY; answers two users
// Prints the port once listening.
import { createServer } from 'node:http';

const [portArg, anonKey, serviceRoleKey] = process.argv.slice(2);
const b64url = (text) => Buffer.from(text).toString('base64url');

function send(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

const server = createServer((req, res) => {
  let text = '';
  req.on('data', (chunk) => (text += chunk));
  req.on('end', () => {
    if (req.method === 'POST' && req.url === '/auth/v1/token?grant_type=password') {
      if (req.headers.apikey !== anonKey) return send(res, 401, { message: 'Invalid API key' });
      let body;
      try { body = JSON.parse(text); } catch { return send(res, 400, { error: 'not JSON' }); }
      if (JSON.stringify(Object.keys(body)) !== '["email","password"]') return send(res, 400, { error: 'body order' });
      if (body.password !== `pw-${body.email}`)
        return send(res, 400, { error: 'invalid_grant', error_description: 'Invalid login credentials' });
      const token = `${b64url('{"alg":"HS256"}')}.${b64url(JSON.stringify({ sub: body.email, role: 'authenticated' }))}.c2ln`;
      return send(res, 200, { access_token: token, token_type: 'bearer', expires_in: 3600 });
    }
    if (req.method === 'GET' && req.url === '/auth/v1/admin/users') {
      if (req.headers.apikey !== serviceRoleKey || req.headers.authorization !== `Bearer ${serviceRoleKey}`)
        return send(res, 401, { msg: 'invalid JWT' });
      return send(res, 200, { users: [{ id: 'id-1', email: 'ann@example.test' }, { id: 'id-2', email: '' }], aud: 'authenticated' });
    }
    return send(res, 404, { message: 'not found' });
  });
});
server.listen(Number(portArg ?? 0), '127.0.0.1', () => console.log(server.address().port));
