// A streamable HTTP MCP server behind its own OAuth authorization server,
// both on one loopback port, built from the SDK's server parts. Access
// tokens live TOKEN_SECONDS (8 by default); every refresh rotates the
// refresh token, and a refresh token used twice is refused with
// "invalid_grant", as strict authorization servers do. The authorization
// step approves at once (no login page), so a stand-in for the browser
// that follows redirects completes a sign-in.
//
// GET /stats answers the counts a test checks: code grants, refreshes,
// refused refreshes, MCP requests served and requests rejected for a
// missing or stale token. POST /revoke retires every token, as a user's
// revocation or a long absence does. No token is ever printed.
//
// Environment: MCP_PORT (required), TOKEN_SECONDS.

import { randomUUID } from 'node:crypto';
import express from 'express';
import * as z from 'zod/v4';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidRequestError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

const port = parseInt(process.env.MCP_PORT ?? '', 10);
if (!port) {
  console.error('MCP_PORT is required');
  process.exit(2);
}
const lifetime = parseInt(process.env.TOKEN_SECONDS ?? '8', 10);
const base = new URL(`http://127.0.0.1:${port}`);
const mcpURL = new URL('/mcp', base);

const stats = { code_grants: 0, refreshes: 0, refused_refreshes: 0, served_requests: 0, rejected_requests: 0 };

class Clients {
  constructor() {
    this.clients = new Map();
  }
  async getClient(id) {
    return this.clients.get(id);
  }
  async registerClient(meta) {
    this.clients.set(meta.client_id, meta);
    return meta;
  }
}

class ShortTokens {
  constructor() {
    this.clientsStore = new Clients();
    this.codes = new Map();
    this.access = new Map();
    this.refresh = new Map();
    this.usedRefresh = new Set();
  }
  async authorize(client, params, res) {
    if (!client.redirect_uris.includes(params.redirectUri)) throw new InvalidRequestError('Unregistered redirect_uri');
    const code = randomUUID();
    this.codes.set(code, { client, params });
    const target = new URL(params.redirectUri);
    target.searchParams.set('code', code);
    if (params.state !== undefined) target.searchParams.set('state', params.state);
    res.redirect(target.toString());
  }
  async challengeForAuthorizationCode(_client, code) {
    const data = this.codes.get(code);
    if (!data) throw new InvalidGrantError('unknown authorization code');
    return data.params.codeChallenge;
  }
  issue(clientId, scopes, resource) {
    const access = randomUUID();
    const refresh = randomUUID();
    this.access.set(access, { clientId, scopes, resource, expiresAt: Date.now() + lifetime * 1000 });
    this.refresh.set(refresh, { clientId, scopes, resource });
    return {
      access_token: access,
      token_type: 'bearer',
      expires_in: lifetime,
      refresh_token: refresh,
      scope: scopes.join(' '),
    };
  }
  async exchangeAuthorizationCode(client, code) {
    const data = this.codes.get(code);
    if (!data || data.client.client_id !== client.client_id) throw new InvalidGrantError('unknown authorization code');
    this.codes.delete(code);
    stats.code_grants++;
    console.log(`code grant ${stats.code_grants}`);
    return this.issue(client.client_id, data.params.scopes ?? [], data.params.resource?.href);
  }
  async exchangeRefreshToken(client, refreshToken) {
    const data = this.refresh.get(refreshToken);
    if (!data || data.clientId !== client.client_id) {
      stats.refused_refreshes++;
      console.log(`refused refresh ${stats.refused_refreshes}${this.usedRefresh.has(refreshToken) ? ' (used before)' : ''}`);
      throw new InvalidGrantError('refresh token is not valid');
    }
    this.refresh.delete(refreshToken);
    this.usedRefresh.add(refreshToken);
    stats.refreshes++;
    console.log(`refresh ${stats.refreshes}`);
    return this.issue(data.clientId, data.scopes, data.resource);
  }
  async verifyAccessToken(token) {
    const data = this.access.get(token);
    if (!data || data.expiresAt < Date.now()) {
      stats.rejected_requests++;
      throw new Error('invalid or expired token');
    }
    stats.served_requests++;
    return { token, clientId: data.clientId, scopes: data.scopes, expiresAt: Math.floor(data.expiresAt / 1000) };
  }
}

const provider = new ShortTokens();
const app = express();
app.use(express.json());
app.get('/stats', (_req, res) => res.json(stats));
app.post('/revoke', (_req, res) => {
  provider.access.clear();
  provider.refresh.clear();
  console.log('revoked every token');
  res.json(stats);
});
app.use(
  mcpAuthRouter({
    provider,
    issuerUrl: base,
    resourceServerUrl: mcpURL,
    tokenOptions: { rateLimit: false },
    authorizationOptions: { rateLimit: false },
    clientRegistrationOptions: { rateLimit: false },
  }),
);
const auth = requireBearerAuth({
  verifier: {
    verifyAccessToken: async (token) => {
      try {
        return await provider.verifyAccessToken(token);
      } catch (e) {
        throw new InvalidTokenError(e.message);
      }
    },
  },
  resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpURL),
});
app.use('/mcp', (req, res, next) => {
  if (!req.headers.authorization) stats.rejected_requests++;
  next();
});

const newServer = () => {
  const server = new McpServer({ name: 'short-token-server', version: '1.0.0' });
  server.registerTool(
    'echo',
    { description: 'Echoes the text back', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text: `echo: ${text}` }] }),
  );
  return server;
};

const sessions = new Map();
app.post('/mcp', auth, async (req, res) => {
  const id = req.headers['mcp-session-id'];
  let transport = id ? sessions.get(id) : undefined;
  if (!transport) {
    if (id || !isInitializeRequest(req.body)) {
      res.status(404).json({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sid) => sessions.set(sid, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId) sessions.delete(transport.sessionId);
    };
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, req.body);
});
const existing = async (req, res) => {
  const transport = sessions.get(req.headers['mcp-session-id']);
  if (!transport) {
    res.status(404).json({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
    return;
  }
  await transport.handleRequest(req, res);
};
app.get('/mcp', auth, existing);
app.delete('/mcp', auth, existing);

app.listen(port, '127.0.0.1', (err) => {
  if (err) {
    console.error(err);
    process.exit(1);
  }
  console.log(`short-token OAuth MCP server listening on port ${port}`);
});
