/*
 * Tests the GraphQL parser through its public `parse` and `printValue` calls. Errors come back in
 * the result's error slot as a Problem with a line, a column and a message. A successful parse
 * gives operations, selections, arguments and fragments that each carry a location. The cases
 * cover syntax errors, how string literals are decoded, how locations are counted, the depth and
 * size limits, and how values print. Each table-driven test runs every case under SCOPED_TRACE, so
 * a failure names its input.
 */
#include <gtest/gtest.h>

#include "graphql/document.h"

using namespace quorbel::graphql;

namespace {

// Formats a Problem as "line:column message", so each expected error fits in one string literal of
// a case table.
std::string where(const Problem& p) {
  return std::to_string(p.at.line) + ":" + std::to_string(p.at.column) + " " + p.message;
}

}  // namespace

TEST(GraphQLParse, SyntaxErrorsSayWhatAndWhere) {
  struct Case {
    std::string text, want;
  };
  // Columns count characters, not bytes. In "{ a(x: \"é\" y: ?) }" the two-byte é takes one
  // column, so "?" is at 15. In "{ a(x: 01) }" the digit after 0 is at 9. A tab in "\t  ?" counts
  // as one column, giving 2:4.
  const Case cases[] = {
      {"", "1:1 syntax error: unexpected <EOF>"},
      {"{ a", "1:4 syntax error: expected name, found <EOF>"},
      {"query Q {\n  user(id: 1 {\n", "2:14 syntax error: expected name, found \"{\""},
      {"{ a(x: \"open\n) }", "1:13 syntax error: unterminated string"},
      {"{ a(x: 01) }", "1:9 syntax error: invalid number, unexpected digit after 0"},
      {"{ a(x: 1.) }", "1:10 syntax error: invalid number, expected digit"},
      {"{ a(x: 1x) }", "1:9 syntax error: invalid number, unexpected \"x\""},
      {"{ a(x: \"\\q\") }", "1:10 syntax error: invalid character escape sequence: \"\\\\q\""},
      {"{ a(x: \"\\u12\") }", "1:10 syntax error: invalid unicode escape sequence"},
      {"query ($v: Int = $w) { a }", "1:18 syntax error: unexpected \"$\""},
      {"fragment on on T { a }", "1:10 syntax error: unexpected name \"on\""},
      {"{ a }\n\t  ?", "2:4 syntax error: unexpected character \"?\""},
      {"{ a(x: \"é\" y: ?) }", "1:15 syntax error: unexpected character \"?\""},
      {"{ a .. }", "1:5 syntax error: unexpected character \".\""},
      {"extend type T { a: Int }", "1:1 syntax error: type extensions are not supported"},
      {"\"d\" schema { que: T }", "1:14 syntax error: unexpected name \"que\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse(c.text);
    // Every case must fail, so the error slot can be read without checking first.
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(where(doc.error()), c.want);
  }
}

TEST(GraphQLParse, StringValuesAreDecoded) {
  struct Case {
    std::string literal, value;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/\n\t")", "a\"b\\c/\n\t"},
      {R"("\u00e9\u{1F600}\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"\"\"\"\n    first\n      indented\n\n    last\n  \"\"\"", "first\n  indented\n\nlast"},
      {"\"\"\"  keeps \\\"\"\" quotes \"\"\"", "  keeps \"\"\" quotes "},
      {"\"\"\"a\r\n  b\r  c\"\"\"", "a\nb\nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // Each literal is wrapped as the only argument of field f, so its decoded text is at operation
    // 0, selection 0, argument 0.
    auto doc = parse("{ f(s: " + c.literal + ") }");
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    EXPECT_EQ(doc->operations[0].selections[0].arguments[0].value.text, c.value);
  }
}

TEST(GraphQLParse, LocationsCountLinesAndCharacters) {
  // The first text uses é as an alias and must fail at 3:3. This shows that "\r\n" counts as one
  // line break and that é is one column.
  auto doc =
      parse("# comment\r\nquery Q($id: ID!) {\r\n  \xC3\xA9: user(id: $id) { ...F }\n}\nfragment F on User { name }");
  ASSERT_FALSE(doc.has_value());  // é is not a name character
  EXPECT_EQ(where(doc.error()), "3:3 syntax error: unexpected character \"\xC3\xA9\"");
  // The same text with an ASCII alias parses, so the locations below can be checked against the
  // failing run.
  doc = parse("# comment\r\nquery Q($id: ID!) {\r\n  u: user(id: $id) { ...F }\n}\nfragment F on User { name }");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const Selection& user = doc->operations[0].selections[0];
  EXPECT_EQ(user.alias, "u");
  EXPECT_EQ(user.name, "user");
  EXPECT_EQ(user.at.line, 3u);
  EXPECT_EQ(user.at.column, 3u);
  // In "  u: user(id: $id)" the "$" is the 15th character, so a value's location is where its
  // token starts.
  EXPECT_EQ(user.arguments[0].value.at.column, 15u);
  EXPECT_EQ(user.selections[0].kind, Selection::Kind::FragmentSpread);
  EXPECT_EQ(doc->operations[0].variables[0].type.text, "ID!");
  // The lines are the comment, the query, the alias, "}", then the fragment. This mixes "\r\n" and
  // "\n" endings.
  EXPECT_EQ(doc->fragments[0].at.line, 5u);
}

// Deep or huge documents end in an error, never in a stack overflow.
TEST(GraphQLParse, NestingAndSizeAreBounded) {
  const size_t n = 100000;
  struct Case {
    std::string name, text, want;
  };
  std::string depth = "document nests deeper than " + std::to_string(kMaxDepth) + " levels";
  const Case cases[] = {
      {"fields",
       [&] {
         std::string s = "{";
         for (size_t i = 0; i < n; ++i) s.append("a {");
         // This appends n + 1 closing braces: one for each "a {" plus one for the outer "{", so
         // only the depth is wrong.
         return s.append("b").append(n + 1, '}');
       }(),
       depth},
      {"inline fragments",
       [&] {
         std::string s = "{";
         for (size_t i = 0; i < n; ++i) s.append("... on T {");
         return s.append("b").append(n + 1, '}');
       }(),
       depth},
      {"list values", "{ a(x: " + std::string(n, '[') + std::string(n, ']') + ") }", depth},
      {"object values",
       [&] {
         std::string s = "{ a(x: ";
         for (size_t i = 0; i < n; ++i) s.append("{k: ");
         return s + "1" + std::string(n, '}') + ") }";
       }(),
       depth},
      {"list types", "query ($v: " + std::string(n, '[') + "Int" + std::string(n, ']') + ") { a }", depth},
      {"10 MiB", "{ a(x: \"" + std::string(10 << 20, 'x') + "\") }",
       "document is larger than " + std::to_string(kMaxDocumentBytes) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse(c.text);
    ASSERT_FALSE(doc.has_value());
    // Only the limit's wording is matched, not the whole message.
    EXPECT_NE(doc.error().message.find(c.want), std::string::npos) << doc.error().message;
  }
  // Just under the bound is fine.
  std::string ok = "{";
  // The outer "{" plus kMaxDepth - 1 copies of "a {" gives exactly kMaxDepth levels. With
  // kMaxDepth = 3 this would be "{a {a {b}}}".
  for (size_t i = 1; i < kMaxDepth; ++i) ok.append("a {");
  ok.append("b").append(kMaxDepth, '}');
  EXPECT_TRUE(parse(ok).has_value());
  // Wrapping the accepted text in "{ a ... }" adds a single level, one past the bound, so it must
  // be rejected.
  EXPECT_FALSE(parse(std::string("{ a ").append(ok).append(" }")).has_value());
}

TEST(GraphQLParse, ValuesPrintAsGraphQLJSPrintsThem) {
  auto doc = parse(R"({ f(x: {a: [1, 2.5e3, "q\"\u0001\u007f"], b: ENUM, c: null, d: $v, e: """block"""}) })");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(printValue(doc->operations[0].selections[0].arguments[0].value),
            R"({a: [1, 2.5e3, "q\"\u0001\u007F"], b: ENUM, c: null, d: $v, e: "block"})");
}
