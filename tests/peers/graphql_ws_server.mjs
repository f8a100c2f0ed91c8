// GraphQL subscriptions on 127.0.0.1, one HTTP server, by path:
//   /graphql  graphql-ws ("graphql-transport-ws", the current sub-protocol)
//   /legacy   subscriptions-transport-ws ("graphql-ws", the legacy one), its
//             own ws server left as configured by default: it takes the first
//             sub-protocol the client offers
//   /none     a WebSocket server that chooses no sub-protocol
//   /yoga     graphql-yoga over HTTP (subscriptions as server-sent events)
// Usage: node graphql_ws_server.mjs PORT [--auth=TOKEN] [--no-ack] [--close-after=N]
//   --auth         connection_init's payload must be {"token": TOKEN}
//   --no-ack       connection_init is never answered
//   --close-after  the server closes the socket after N values of a subscription
import http from 'node:http';
import { WebSocketServer } from 'ws';
import { useServer } from 'graphql-ws/use/ws';
import { execute, subscribe } from 'graphql';
import { createSchema, createYoga } from 'graphql-yoga';
import stws from 'subscriptions-transport-ws';

const port = Number(process.argv[2]);
const opt = (name) => {
  const a = process.argv.slice(3).find((x) => x === `--${name}` || x.startsWith(`--${name}=`));
  if (a === undefined) return undefined;
  return a.includes('=') ? a.slice(a.indexOf('=') + 1) : true;
};
const authToken = opt('auth');
const noAck = opt('no-ack') === true;
const closeAfter = opt('close-after') === undefined ? 0 : Number(opt('close-after'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Counts the values a subscription sent and closes the socket after
// --close-after of them.
async function* limited(ctx, source) {
  let sent = 0;
  for await (const v of source) {
    if (closeAfter > 0 && sent === closeAfter) {
      ctx?.socket?.close(1001, 'server going away');
      return;
    }
    sent++;
    yield v;
  }
}

async function* countdown(from) {
  for (let i = from; i > 0; i--) {
    await sleep(5);
    yield i;
  }
}

async function* forever() {
  for (let i = 1; ; i++) {
    await sleep(20);
    yield i;
  }
}

// The server pings the client over the raw socket, and says "pong" once the
// client's pong came back.
async function* pinged(ctx) {
  const socket = ctx.socket;
  const got = new Promise((resolve) => {
    socket.on('message', (data) => {
      try {
        if (JSON.parse(String(data)).type === 'pong') resolve();
      } catch {}
    });
  });
  socket.send(JSON.stringify({ type: 'ping', payload: { from: 'server' } }));
  await got;
  yield 'pong';
}

const schema = createSchema({
  typeDefs: /* GraphQL */ `
    type Query { hello: String, broken: String }
    type Subscription {
      countdown(from: Int!): Int
      failing: Int
      forever: Int
      pinged: String
    }
  `,
  resolvers: {
    Query: {
      hello: () => 'world',
      broken: () => {
        throw new Error('broken on purpose');
      },
    },
    Subscription: {
      countdown: { subscribe: (_, { from }, ctx) => limited(ctx, countdown(from)), resolve: (v) => v },
      failing: {
        subscribe: (_, __, ctx) => limited(ctx, countdown(2)),
        resolve: (v) => {
          if (v === 1) throw new Error('the second value fails');
          return v;
        },
      },
      forever: { subscribe: (_, __, ctx) => limited(ctx, forever()), resolve: (v) => v },
      pinged: { subscribe: (_, __, ctx) => pinged(ctx), resolve: (v) => v },
    },
  },
});

const allowed = (params) => authToken === undefined || (params && params.token === authToken);
const never = () => new Promise(() => {});

// graphql-ws: a refused connection_init closes the socket with 4403.
const current = new WebSocketServer({ noServer: true });
useServer(
  {
    schema,
    onConnect: (ctx) => (noAck ? never() : allowed(ctx.connectionParams)),
    context: (ctx) => ({ socket: ctx.extra.socket }),
  },
  current,
);

// subscriptions-transport-ws: a refused connection_init gets a
// connection_error, then the socket closes.
const legacy = stws.SubscriptionServer.create(
  {
    schema,
    execute,
    subscribe,
    keepAlive: 30,
    onConnect: (params) => (noAck ? never() : allowed(params)),
    onOperation: (_msg, opParams, socket) => ({
      ...opParams,
      context: { ...(opParams.context ?? {}), socket },
    }),
  },
  { noServer: true },
);

const none = new WebSocketServer({ noServer: true, handleProtocols: () => false });
none.on('connection', (ws) => ws.on('message', (m) => ws.send(String(m))));

const yoga = createYoga({ schema, graphqlEndpoint: '/yoga', logging: false, maskedErrors: false });

const server = http.createServer((req, res) => {
  if (req.url.startsWith('/yoga')) return yoga(req, res);
  res.writeHead(404).end();
});
server.on('upgrade', (req, socket, head) => {
  const path = req.url.split('?')[0];
  const wss = { '/graphql': current, '/legacy': legacy.wsServer, '/none': none }[path];
  if (!wss) return socket.destroy();
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});
server.listen(port, '127.0.0.1');
