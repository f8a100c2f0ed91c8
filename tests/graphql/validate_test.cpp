/*
 * Parses a fixed SDL schema into an Index and runs validate on queries, with or without a JSON
 * object of variables, comparing each error as "line:column message" text. index() builds the
 * schema with schemaFromSDL and hands it to Index as a shared const pointer. check() parses the
 * optional variables and flattens the errors in the order validate returns them, so each expected
 * vector also fixes that order. The tests cover valid queries, one case per rule, variable values
 * against their declarations, cycles in interfaces and fragments, and the cap on the number of
 * errors.
 */
#include <gtest/gtest.h>

#include <memory>

#include "graphql/schema.h"
#include "graphql/validate.h"

using namespace quorbel;
using namespace quorbel::graphql;

namespace {

// Filter's name is required with no default while limit has one, which the missing-field cases
// rely on. Item is a union with no fields of its own, and there is no Subscription type, so a
// subscription operation is refused.
constexpr std::string_view kSDL = R"(
scalar Date
enum Role { ADMIN USER }
input Filter { role: Role, since: Date, ids: [ID!], limit: Int! = 10, name: String! }
interface Node { id: ID! }
interface Named implements Node { id: ID! name: String }
type User implements Named & Node { id: ID! name: String friends(first: Int = 5): [User!]! role: Role }
type Post implements Node { id: ID! title: String! author: User }
union Item = User | Post
type Query {
  user(id: ID!): User
  users(filter: Filter, ids: [ID!]): [User]
  items(first: Int!): [Item!]!
  node(id: ID!): Node
  count: Int
}
type Mutation { rename(id: ID!, name: String!): User }
)";

std::shared_ptr<Index> index() {
  auto schema = schemaFromSDL(kSDL);
  EXPECT_TRUE(schema.has_value()) << schema.error().message;
  return std::make_shared<Index>(std::make_shared<const Schema>(std::move(*schema)));
}

// With empty variables a null pointer is passed, and only the declarations are checked, never
// values.
std::vector<std::string> check(const Index& ix, const std::string& query, const std::string& variables = "") {
  std::optional<json::Value> vars;
  if (!variables.empty()) {
    auto v = json::parseValue(variables);
    EXPECT_TRUE(v.has_value());
    vars = std::move(*v);
  }
  std::vector<std::string> out;
  for (const auto& e : validate(ix, query, vars ? &*vars : nullptr))
    out.push_back(std::to_string(e.Line) + ":" + std::to_string(e.Column) + " " + e.Message);
  return out;
}

}  // namespace

// These cover fragments, variable defaults holding input objects, inline fragments on union
// members and on an interface, @skip, __schema, input objects holding variables, lists mixing
// variables and literals, and a mutation; integer literals are accepted for ID.
TEST(GraphQLValidate, ValidQueriesHaveNoErrors) {
  auto ix = index();
  const std::string queries[] = {
      "{ user(id: 1) { id name friends { ...U } } } fragment U on User { role __typename }",
      "query Q($f: Filter = {name: \"x\"}, $id: ID!) { users(filter: $f) { id } user(id: $id) { name } }",
      "{ items(first: 2) { ... on User { name } ... on Post { title author { id } } ... on Node { id } } }",
      "{ node(id: \"1\") { id ... on Named { name } ...P } } fragment P on Post { title }",
      "query ($skip: Boolean!) { count @skip(if: $skip) __schema { queryType { name } } }",
      "query ($ids: [ID!]) { users(filter: {name: \"a\", ids: $ids, role: ADMIN, limit: 3}) { id } }",
      "query ($i: ID!) { users(ids: [$i, 2]) { id } }",
      "mutation { rename(id: 1, name: \"n\") { id } }",
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    EXPECT_EQ(check(*ix, q), std::vector<std::string>{});
  }
}

// Columns count from 1: in "{ items(first: 1) { id } }" the i of id is the 21st character. In the
// first case two spaces follow the newline, so nmae is at 2:3. The unterminated query is 20
// characters long, so <EOF> is reported at 1:21.
TEST(GraphQLValidate, EachRuleReportsWhereItFailed) {
  auto ix = index();
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"{ user(id: 1) {\n  nmae } }", {"2:3 Cannot query field \"nmae\" on type \"User\"."}},
      {"{ items(first: 1) { id } }", {"1:21 Cannot query field \"id\" on type \"Item\"."}},
      {"{ user(id: 1, x: 2) { id } }", {"1:15 Unknown argument \"x\" on field \"Query.user\"."}},
      {"{ user { id } }", {"1:3 Field \"user\" argument \"id\" of type \"ID!\" is required, but it was not provided."}},
      {"{ user(id: 1) }",
       {"1:3 Field \"user\" of type \"User\" must have a selection of subfields. Did you mean \"user { ... }\"?"}},
      {"{ count { x } }", {"1:3 Field \"count\" must not have a selection since type \"Int\" has no subfields."}},
      {"{ user(id: 1) { ...F } }", {"1:17 Unknown fragment \"F\"."}},
      {"{ user(id: 1) { ...P } } fragment P on Post { title }",
       {"1:17 Fragment \"P\" cannot be spread here as objects of type \"User\" can never be of type \"Post\"."}},
      {"{ user(id: 1) { ... on Post { title } } }",
       {"1:17 Fragment cannot be spread here as objects of type \"User\" can never be of type \"Post\"."}},
      {"{ user(id: 1) { ... on Nope { id } } }", {"1:17 Unknown type \"Nope\"."}},
      {"fragment F on Int { a } { user(id: 1) { ...F } }",
       {"1:15 Fragment \"F\" cannot condition on non composite type \"Int\"."}},
      {"query ($v: Nope) { count }", {"1:8 Variable \"$v\" is never used.", "1:12 Unknown type \"Nope\"."}},
      {"query Q { user(id: $id) { id } }", {"1:20 Variable \"$id\" is not defined by operation \"Q\"."}},
      {"query Q($id: ID) { user(id: $id) { id } }",
       {"1:29 Variable \"$id\" of type \"ID\" used in position expecting type \"ID!\"."}},
      {"query Q($n: String) { users(ids: [$n]) { id } }",
       {"1:35 Variable \"$n\" of type \"String\" used in position expecting type \"ID!\"."}},
      {"query Q($u: User) { count }",
       {"1:9 Variable \"$u\" is never used in operation \"Q\".",
        "1:13 Variable \"$u\" cannot be non-input type \"User\"."}},
      {"{ items(first: \"2\") { __typename } }",
       {"1:16 Expected value of type \"Int!\", found \"2\"; Int cannot represent non-integer value: \"2\""}},
      {"{ users(filter: {name: \"a\", role: BOSS, x: 1}) { id } }",
       {"1:35 Value \"BOSS\" does not exist in \"Role\" enum.", "1:44 Field \"x\" is not defined by type \"Filter\"."}},
      {"{ users(filter: {role: ADMIN}) { id } }",
       {"1:17 Field \"Filter.name\" of required type \"String!\" was not provided."}},
      {"{ count @nope }", {"1:9 Unknown directive \"@nope\"."}},
      {"{ count @skip }",
       {"1:9 Directive \"@skip\" argument \"if\" of type \"Boolean!\" is required, but it was not provided."}},
      {"{ count } { count }",
       {"1:1 This anonymous operation must be the only defined operation.",
        "1:11 This anonymous operation must be the only defined operation."}},
      {"query A { count } query A { count }", {"1:19 There can be only one operation named \"A\"."}},
      {"{ count } fragment F on User { id }", {"1:11 Fragment \"F\" is never used."}},
      {"{ user(id: 1) { ...A } } fragment A on User { ...B } fragment B on User { ...A }",
       {"1:26 Cannot spread fragment \"A\" within itself via \"B\".",
        "1:54 Cannot spread fragment \"B\" within itself via \"A\"."}},
      {"subscription { count }", {"1:1 Schema is not configured to execute subscription operation."}},
      {"{ user(id: 1) { id }", {"1:21 syntax error: expected name, found <EOF>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(check(*ix, c.query), c.want);
  }
}

TEST(GraphQLValidate, VariablesGivenAreCheckedAgainstTheirDeclarations) {
  auto ix = index();
  // $id starts at column 9; "$id: ID!, " is 10 characters, so $f is at 19; "$f: Filter, " is 12
  // more, so $n is at 31.
  const std::string q =
      "query Q($id: ID!, $f: Filter, $n: Int = 3) {\n"
      "  user(id: $id) { id } users(filter: $f) { id } items(first: $n) { __typename } }";
  struct Case {
    std::string variables;
    std::vector<std::string> want;
  };
  // Omitting $n takes its default of 3, and "ids": "7" is accepted as a single value for a list;
  // 3000000000 exceeds the 32-bit maximum of 2147483647.
  const Case cases[] = {
      {R"({"id": "1"})", {}},
      {R"({"id": 1, "f": {"name": "a", "ids": "7"}})", {}},
      {R"({})", {"1:9 Variable \"$id\" of required type \"ID!\" was not provided."}},
      {R"({"id": null})", {"1:9 Variable \"$id\" of non-null type \"ID!\" must not be null."}},
      {R"({"id": true})", {"1:9 Variable \"$id\" got invalid value true; ID cannot represent value: true"}},
      {R"({"id": 1, "n": 1.5})",
       {"1:31 Variable \"$n\" got invalid value 1.5; Int cannot represent non-integer value: 1.5"}},
      {R"({"id": 1, "n": 3000000000})",
       {"1:31 Variable \"$n\" got invalid value 3000000000; Int cannot represent non 32-bit signed integer value: "
        "3000000000"}},
      {R"({"id": 1, "f": {"name": "a", "ids": ["1", 2, null]}})",
       {"1:19 Variable \"$f\" got invalid value null at \"f.ids[2]\"; Expected non-nullable type \"ID!\" not to be "
        "null."}},
      {R"({"id": 1, "f": {"role": "ADMIN"}})",
       {"1:19 Variable \"$f\" got invalid value {\"role\":\"ADMIN\"}; Field \"name\" of required type \"String!\" was "
        "not provided."}},
      {R"({"id": 1, "f": "x"})",
       {"1:19 Variable \"$f\" got invalid value \"x\"; Expected type \"Filter\" to be an object."}},
      {R"({"id": 1, "f": {"name": "a", "role": "BOSS"}})",
       {"1:19 Variable \"$f\" got invalid value \"BOSS\" at \"f.role\"; Value \"BOSS\" does not exist in \"Role\" "
        "enum."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variables);
    EXPECT_EQ(check(*ix, q, c.variables), c.want);
  }
}

// Interfaces implementing each other in a cycle, and fragments spreading
// each other, end in errors; nothing loops.
TEST(GraphQLValidate, CyclesEndInErrors) {
  auto schema = schemaFromSDL(
      "interface A implements B { a: A }\ninterface B implements A { a: A }\n"
      "type T implements A & B { a: A }\ntype Query { t: A }");
  ASSERT_TRUE(schema.has_value()) << schema.error().message;
  // The Index receives a shared copy of the parsed schema, which stays usable afterwards for
  // printSDL.
  Index ix(std::make_shared<const Schema>(*schema));
  EXPECT_EQ(check(ix, "{ t { a { ... on B { a { ...F } } } } } fragment F on A { ...F }"),
            std::vector<std::string>{"1:41 Cannot spread fragment \"F\" within itself."});
  // Printing walks A and B once each, although each one implements the other.
  EXPECT_EQ(printSDL(*schema),
            "interface A implements B {\n  a: A\n}\n\ninterface B implements A {\n  a: A\n}\n\n"
            "type T implements A & B {\n  a: A\n}\n\ntype Query {\n  t: A\n}");
}

TEST(GraphQLValidate, ErrorsAreCapped) {
  auto ix = index();
  std::string q = "{";
  // 500 unknown fields, x0 to x499, each yield an error; the test relies on 500 exceeding
  // kMaxValidationErrors.
  for (int i = 0; i < 500; ++i) q.append(" x").append(std::to_string(i));
  auto errors = check(*ix, q + " }");
  ASSERT_EQ(errors.size(), kMaxValidationErrors + 1);
  // After the cap, validation stops and appends one final error whose position is 0:0.
  EXPECT_EQ(errors.back(), "0:0 Too many validation errors, error limit reached. Validation aborted.");
}
