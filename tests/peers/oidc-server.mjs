// An OpenID Connect provider on the loopback port given as the first argument; prints the port
// once listening. Clients: basic-client and reserved-client, whose secret holds characters a
// Basic credential must form-urlencode (client_secret_basic; a secret holds visible ASCII only,
// as RFC 6749 has it), post-client (client_secret_post)
// public-client (none, PKCE, loopback redirects on any port, device flow), and jwt-client
// (client_secret_basic, client credentials only), whose access tokens are JWTs for the
// resource urn:morvane:api with scope api:read.
import { createServer } from 'node:http';
import Provider from 'oidc-provider';

const port = Number(process.argv[2] ?? 0);
const issuer = `http://127.0.0.1:${port}`;

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: 'basic-client',
      client_secret: 'basic-secret',
      grant_types: ['client_credentials'],
      redirect_uris: [],
      response_types: [],
      token_endpoint_auth_method: 'client_secret_basic',
    },
    {
      client_id: 'reserved-client',
      client_secret: 'Basic-S3cret!/+:% &=~',
      grant_types: ['client_credentials'],
      redirect_uris: [],
      response_types: [],
      token_endpoint_auth_method: 'client_secret_basic',
    },
    {
      client_id: 'post-client',
      client_secret: 'post-secret',
      grant_types: ['client_credentials'],
      redirect_uris: [],
      response_types: [],
      token_endpoint_auth_method: 'client_secret_post',
    },
    {
      client_id: 'jwt-client',
      client_secret: 'jwt-secret',
      grant_types: ['client_credentials'],
      redirect_uris: [],
      response_types: [],
      token_endpoint_auth_method: 'client_secret_basic',
    },
    {
      client_id: 'public-client',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'],
      redirect_uris: ['http://127.0.0.1/callback'],
      response_types: ['code'],
    },
  ],
  features: {
    clientCredentials: { enabled: true },
    deviceFlow: { enabled: true },
    devInteractions: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: (ctx, client) => (client.clientId === 'jwt-client' ? 'urn:morvane:api' : undefined),
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({ scope: 'api:read', audience: 'urn:morvane:api', accessTokenFormat: 'jwt' }),
    },
  },
  scopes: ['openid', 'offline_access', 'email', 'profile'],
  claims: { openid: ['sub'], email: ['email'] },
  rotateRefreshToken: true,
  pkce: { required: () => true },
  findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ sub, email: `${sub}@example.test` }) }),
  loadExistingGrant: async (ctx) => {
    // Every requested scope is granted once the user consents, offline access included.
    const grantId = ctx.oidc.result?.consent?.grantId || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
    if (grantId) return ctx.oidc.provider.Grant.find(grantId);
    return undefined;
  },
});
provider.proxy = false;

const server = createServer(provider.callback());
server.listen(port, '127.0.0.1', () => console.log(server.address().port));
