// An OAuth 2.0 / OpenID Connect server (oidc-provider) on 127.0.0.1 for the
// token engine's tests. Arguments: the port, and optionally a JSON file of
// PEM public keys by kid: the keys of client "jwt" (private_key_jwt).
//
// Clients: "basic" (client_secret_basic), "post" (client_secret_post),
// "public" (no secret, PKCE), "jwt" (private_key_jwt, with the key file),
// "native" (no secret, PKCE required, any loopback port for
// http://127.0.0.1/callback). Users: any name, password "pw" + name.
// Besides the provider's own routes:
//   GET  /count       how many token requests came (JSON {"token": n})
//   GET  /resource    200 with the bearer token's client when the provider
//                     knows the token, else 401
//   POST /revoke-all  ends the password grants (their refresh tokens fail)
//   POST /approve-device?user_code=C   the user step of the device flow:
//                     user "dev" approves the code (404 for an unknown code)
//   POST /bad/html, /bad/no-token, /bad/big, /bad/hang   token endpoints that
//                     answer an HTML page, a token without access_token,
//                     10 MiB of JSON, or nothing at all
import { createPublicKey } from 'node:crypto';
import { readFileSync } from 'node:fs';
import Provider, { errors } from 'oidc-provider';

const port = Number(process.argv[2]);
const issuer = `http://127.0.0.1:${port}`;
const grants = ['client_credentials', 'refresh_token', 'authorization_code', 'password',
  'urn:ietf:params:oauth:grant-type:device_code'];

const jwtKeys = process.argv[3] ? Object.entries(JSON.parse(readFileSync(process.argv[3], 'utf8')))
  .map(([kid, pem]) => ({ ...createPublicKey(pem).export({ format: 'jwk' }), kid })) : [];

const provider = new Provider(issuer, {
  clients: [
    { client_id: 'basic', client_secret: 'basic s+/:%', grant_types: grants, response_types: ['code'],
      redirect_uris: [`${issuer}/cb`], token_endpoint_auth_method: 'client_secret_basic' },
    { client_id: 'post', client_secret: 'post-secret', grant_types: grants, response_types: ['code'],
      redirect_uris: [`${issuer}/cb`], token_endpoint_auth_method: 'client_secret_post' },
    { client_id: 'public', grant_types: grants, response_types: ['code'], application_type: 'native',
      redirect_uris: ['http://127.0.0.1/cb'], token_endpoint_auth_method: 'none' },
    ...(jwtKeys.length ? [{ client_id: 'jwt', grant_types: ['client_credentials', grants[4]], response_types: [],
      redirect_uris: [], token_endpoint_auth_method: 'private_key_jwt', jwks: { keys: jwtKeys } }] : []),
    { client_id: 'native', grant_types: ['authorization_code'], response_types: ['code'], application_type: 'native',
      redirect_uris: ['http://127.0.0.1/callback'], token_endpoint_auth_method: 'none' },
  ],
  features: {
    clientCredentials: { enabled: true },
    deviceFlow: { enabled: true },
    devInteractions: { enabled: true },
    introspection: { enabled: true },
    revocation: { enabled: true },
  },
  pkce: { required: (ctx, client) => client.clientId === 'native' },
  scopes: ['openid', 'offline_access', 'read', 'write'],
  // Short lives so that a test sees a token expire.
  ttl: { AccessToken: 40, ClientCredentials: 40, RefreshToken: 3600, DeviceCode: 600, Grant: 3600, Session: 3600,
    Interaction: 600, AuthorizationCode: 60 },
  issueRefreshToken: async () => true,
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
});

// The password grant (RFC 6749 4.3) is not the provider's own: after checking
// the user it issues an access token and a refresh token under a grant of its
// own, as the authorization code grant would.
const grantIds = [];
provider.registerGrantType('password', async (ctx) => {
  const { username, password } = ctx.oidc.params;
  if (!username || password !== `pw${username}`) throw new errors.InvalidGrant('wrong username or password');
  const { client } = ctx.oidc;
  const scope = 'openid offline_access';
  const grant = new provider.Grant({ accountId: username, clientId: client.clientId });
  grant.addOIDCScope(scope);
  const grantId = await grant.save();
  grantIds.push(grantId);
  const at = new provider.AccessToken({ accountId: username, client, grantId, scope, gty: 'password' });
  const rt = new provider.RefreshToken({ accountId: username, client, grantId, scope, gty: 'password' });
  const accessToken = await at.save();
  const refreshToken = await rt.save();
  ctx.body = { access_token: accessToken, token_type: 'Bearer', expires_in: at.expiration, refresh_token: refreshToken,
    scope };
}, ['username', 'password', 'scope']);

let tokenRequests = 0;

provider.use(async (ctx, next) => {
  if (ctx.path === '/token' && ctx.method === 'POST') {
    tokenRequests += 1;
  }
  if (ctx.path === '/count') {
    ctx.body = { token: tokenRequests };
    return;
  }
  if (ctx.path === '/revoke-all' && ctx.method === 'POST') {
    for (const id of grantIds.splice(0)) await (await provider.Grant.find(id))?.destroy();
    ctx.body = {};
    return;
  }
  if (ctx.path === '/approve-device' && ctx.method === 'POST') {
    const normalized = String(ctx.query.user_code || '').replace(/[^A-Z]/g, '');
    const code = await provider.DeviceCode.findByUserCode(normalized);
    if (!code) {
      ctx.status = 404;
      ctx.body = { error: 'unknown user code' };
      return;
    }
    const grant = new provider.Grant({ accountId: 'dev', clientId: code.clientId });
    grant.addOIDCScope(code.scope || 'openid');
    code.grantId = await grant.save();
    code.accountId = 'dev';
    code.authTime = Math.floor(Date.now() / 1000);
    await code.save();
    ctx.body = {};
    return;
  }
  if (ctx.path === '/bad/html') {
    ctx.type = 'text/html';
    ctx.body = '<html><body>Sign in</body></html>';
    return;
  }
  if (ctx.path === '/bad/no-token') {
    ctx.body = { token_type: 'Bearer', expires_in: 60 };
    return;
  }
  if (ctx.path === '/bad/big') {
    ctx.body = { access_token: 'x'.repeat(10 << 20) };
    return;
  }
  if (ctx.path === '/bad/hang') {
    await new Promise(() => {});
  }
  if (ctx.path === '/resource') {
    const m = /^Bearer (.+)$/.exec(ctx.get('authorization') || '');
    const value = m ? m[1] : ctx.query.access_token;
    const token = value && ((await provider.AccessToken.find(value)) || (await provider.ClientCredentials.find(value)));
    if (!token) {
      ctx.status = 401;
      ctx.set('WWW-Authenticate', 'Bearer error="invalid_token"');
      ctx.body = { error: 'invalid_token' };
      return;
    }
    ctx.body = { client: token.clientId, user: token.accountId || (token.extra && token.extra.user) || null };
    return;
  }
  await next();
});

provider.listen(port, '127.0.0.1');
