// A GraphQL server over plain graphql-js for the schema and validation
// tests, on 127.0.0.1:PORT (first argument).
//
//   POST /graphql       the schema with every kind of type; needs
//                       "Authorization: Bearer s3cret"
//   POST /legacy        the same, but rejects the newer introspection fields
//                       as a server older than October 2021 does
//   POST /closed        introspection disabled
//   POST /html          answers an HTML page
//   POST /big           a generated schema of a few MB of introspection
//   GET  /sdl, /big-sdl printSchema of those schemas
//   POST /build         buildSchema of the body: 200 "ok" or 400 and the error
//   GET  /hits          how many POSTs /graphql has served
import http from 'node:http';
import {
  buildSchema, graphql, printSchema, validate, parse, specifiedRules, NoSchemaIntrospectionCustomRule,
} from 'graphql';

const port = Number(process.argv[2]);

const sdl = `
"""
A custom scalar for dates
with a block description
"""
scalar Date @specifiedBy(url: "https://tools.ietf.org/html/rfc3339")

scalar JSON

"Who can see a thing"
enum Visibility {
  PUBLIC
  "Only friends"
  FRIENDS @deprecated(reason: "Use \\"PRIVATE\\" instead")
  PRIVATE
  OLD @deprecated
}

"""Ordering of a list"""
input Order {
  field: String! = "name"
  descending: Boolean = false
  tags: [String!] = ["a", "b"]
  nested: Page = {first: 10, after: "x"}
  legacy: Int @deprecated(reason: "no longer read")
}

input Page {
  first: Int = 20
  after: String
}

interface Node {
  id: ID!
}

interface Entity implements Node {
  id: ID!
  "When it was made"
  created: Date
}

type User implements Entity & Node {
  id: ID!
  created: Date
  name(
    "Upper-case the name"
    upper: Boolean = false

    """
    A prefix
      kept indented
    """
    prefix: String
  ): String!
  friends(first: Int = 10, order: Order, visibility: [Visibility!]! = [PUBLIC]): [User!]!
  email: String @deprecated(reason: "Use contact")
  nickname: String @deprecated
  contact: Contact
}

type Post implements Entity & Node {
  id: ID!
  created: Date
  title: String
  author: User!
}

type Email {
  address: String!
}

type Phone {
  number: String!
}

union Contact = Email | Phone

union SearchResult = User | Post

"Descriptions at the edges of the block string form"
type Edge {
  "A description long enough to go past the seventy characters that fit on one line"
  long: Int
  "ends with a quote\\""
  quoted: Int
  "  starts with spaces"
  spaced: Int
  "\\nstarts with a line feed"
  leading: Int
  "has a tab\\there and a \\\\ backslash"
  tabbed: Int
  "trailing line feed\\n"
  trailing: Int
  "contains \\"\\"\\" triple quotes"
  triple: Int
  "ünïcödé ✓ 😀😀😀 and text that makes this one longer than seventy units"
  unicode: Int
  "sixty-nine characters of text and then some emoji to pass seventy 😀"
  units: Int
  "line one\\n  line two indented\\nline three"
  lines: Int
  "a bell \\u0007 character"
  bell: Int
}

"The root of queries"
type Query {
  me: User
  user(id: ID!): User
  node(id: ID!): Node
  search(text: String!, limit: Int = 5, visibility: Visibility): [SearchResult!]!
  posts(order: Order = {field: "created", descending: true}, page: Page): [Post]
  echo(value: JSON, when: Date): JSON
  matrix: [[Int!]]!
}

type Mutation {
  rename(id: ID!, name: String!): User
}

type Subscription {
  posted: Post
}

"Caches a field"
directive @cached(
  "Seconds to keep"
  ttl: Int = 60
  scope: Visibility = PUBLIC
) repeatable on FIELD_DEFINITION | OBJECT

directive @tag(name: String!, old: String @deprecated(reason: "gone")) on FIELD | QUERY | FRAGMENT_SPREAD | INLINE_FRAGMENT
`;

// A schema of many types: each a few fields with arguments and descriptions.
function bigSDL(types) {
  const parts = [];
  const q = [];
  for (let i = 0; i < types; i++) {
    parts.push(`"Type number ${i}, one of many in a large schema"
type T${i} implements Node {
  id: ID!
  name(upper: Boolean = false, prefix: String): String
  count(since: Int, until: Int, kind: Kind = A): Int!
  next: T${(i + 1) % types}
  list(first: Int = 10, after: String, filter: F${i % 100}): [T${(i + 7) % types}!]!
  "A field with a description"
  tags: [String!] @deprecated(reason: "Use labels")
  labels: [String!]!
}`);
    q.push(`  t${i}(id: ID!): T${i}`);
  }
  for (let i = 0; i < 100; i++) parts.push(`input F${i} {\n  a: Int = 1\n  b: String\n  c: [Kind!] = [A, B]\n}`);
  parts.push('enum Kind {\n  A\n  B\n  C\n}');
  parts.push('interface Node {\n  id: ID!\n}');
  parts.push(`type Query {\n${q.join('\n')}\n}`);
  return parts.join('\n\n');
}

const schema = buildSchema(sdl);
const big = buildSchema(bigSDL(Number(process.env.QUORBEL_BIG_TYPES || 3000)));
const newer = /isRepeatable|specifiedByURL|args\(includeDeprecated|inputFields\(includeDeprecated/;
let hits = 0;

function send(res, status, type, body) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// The big schema's answers, by query text: graphql-js takes seconds to
// execute introspection of it, which is the server's time, not the client's.
const bigAnswers = new Map();

async function run(res, target, body, rules) {
  if (target === big && bigAnswers.has(body.query)) return send(res, 200, 'application/json', bigAnswers.get(body.query));
  let doc;
  try {
    doc = parse(body.query);
  } catch (e) {
    return send(res, 400, 'application/json', JSON.stringify({ errors: [{ message: e.message }] }));
  }
  const errors = validate(target, doc, rules);
  if (errors.length) return send(res, 400, 'application/json', JSON.stringify({ errors }));
  const result = JSON.stringify(await graphql({ schema: target, source: body.query, variableValues: body.variables }));
  if (target === big) bigAnswers.set(body.query, result);
  send(res, 200, 'application/json', result);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const text = Buffer.concat(chunks).toString('utf8');
    const path = req.url.split('?')[0];
    if (req.method === 'GET' && path === '/sdl') return send(res, 200, 'text/plain', printSchema(schema));
    if (req.method === 'GET' && path === '/big-sdl') return send(res, 200, 'text/plain', printSchema(big));
    if (req.method === 'GET' && path === '/hits') return send(res, 200, 'text/plain', String(hits));
    if (path === '/build') {
      try {
        buildSchema(text);
        return send(res, 200, 'text/plain', 'ok');
      } catch (e) {
        return send(res, 400, 'text/plain', String(e.message));
      }
    }
    if (path === '/html') return send(res, 200, 'text/html', '<html><body>Welcome</body></html>');
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      return send(res, 400, 'application/json', JSON.stringify({ errors: [{ message: 'body is not JSON' }] }));
    }
    if (path === '/graphql') {
      hits++;
      if (req.headers.authorization !== 'Bearer s3cret')
        return send(res, 401, 'application/json', JSON.stringify({ errors: [{ message: 'Unauthorized: bearer token required' }] }));
      return run(res, schema, body, specifiedRules);
    }
    if (path === '/legacy') {
      const m = newer.exec(body.query);
      if (m) {
        const message = `Cannot query field "${m[0]}" on type "__Directive".`;
        return send(res, 400, 'application/json', JSON.stringify({ errors: [{ message }] }));
      }
      return run(res, schema, body, specifiedRules);
    }
    if (path === '/closed') return run(res, schema, body, [...specifiedRules, NoSchemaIntrospectionCustomRule]);
    if (path === '/big') return run(res, big, body, specifiedRules);
    send(res, 404, 'text/plain', 'not found');
  });
});
server.listen(port, '127.0.0.1');
