/*
 * Checks the JSONPath engine against the RFC's example queries, its parse errors and its node
 * budget. selectPaths parses a document and a query and runs select. It then turns each returned
 * node pointer back into a normalized path, using a map that collectPaths fills by walking the
 * same parsed tree. A selection case therefore passes only if the nodes, their order and their
 * repeats all match. Parse failures are checked by their exact message, including the byte offset.
 * Budget failures are checked by the message select returns in place of a node list.
 */
#include "jsonpath/jsonpath.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "json/value.h"

using namespace quorbel;
using jsonpath::Path;

namespace {

// The documents of the RFC's examples.
constexpr const char* kBookstore = R"({"store": {
  "book": [
    {"category": "reference", "author": "Nigel Rees", "title": "Sayings of the Century", "price": 8.95},
    {"category": "fiction", "author": "Evelyn Waugh", "title": "Sword of Honour", "price": 12.99},
    {"category": "fiction", "author": "Herman Melville", "title": "Moby Dick", "isbn": "0-553-21311-3", "price": 8.99},
    {"category": "fiction", "author": "J. R. R. Tolkien", "title": "The Lord of the Rings", "isbn": "0-395-19395-8",
     "price": 22.99}
  ],
  "bicycle": {"color": "red", "price": 399}}})";
// Member names that only bracket notation can reach: a space, a dot, a single quote and an at
// sign.
constexpr const char* kNames = R"({"o": {"j j": {"k.k": 3}}, "'": {"@": 2}})";
constexpr const char* kWildcard = R"({"o": {"j": 1, "k": 2}, "a": [5, 3]})";
// Seven elements, indices 0 to 6, so slice bounds can fall inside the array, on either end or
// beyond it.
constexpr const char* kLetters = R"(["a", "b", "c", "d", "e", "f", "g"])";
// Numbers mixed with objects whose b is a string, an empty object or "kilo", which shares a first
// letter with "k" and so separates match() from search().
constexpr const char* kFilter = R"({
  "a": [3, 5, 1, 2, 4, 6, {"b": "j"}, {"b": "k"}, {"b": {}}, {"b": "kilo"}],
  "o": {"p": 1, "q": 2, "r": 3, "s": 5, "t": {"u": 6}},
  "e": "f"})";
// Every filter on this document ignores @, so it is true or false for both members at once.
constexpr const char* kCompare = R"({"obj": {"x": "y"}, "arr": [2, 3]})";
constexpr const char* kDescendants = R"({"o": {"j": 1, "k": 2}, "a": [5, 3, [{"j": 4}, {"k": 6}]]})";
// Null as a member value, as an array element, and as a member name.
constexpr const char* kNulls = R"({"a": null, "b": [null], "c": [{}], "null": 1})";
// For the function examples, which the RFC gives without a document.
constexpr const char* kBooks = R"([
  {"authors": ["a", "b", "c", "d", "e"], "date": "1974-05-11", "author": "Bob", "color": "red"},
  {"authors": ["a"], "date": "1974-05-1", "author": "Rob Roy", "tags": {"color": "red"}},
  {"authors": "ab", "date": "1974-05-11\n", "author": "bob", "x": {"color": "red", "y": {"color": "blue"}}}])";
// Newline, carriage return, a non-ASCII letter and regex metacharacters as data, to pin down what
// '.' and the anchors match.
constexpr const char* kTexts = R"(["a\nb", "a\rb", "axb", "a\u00e9b", "^a$", "a"])";

// Every node of doc by its normalized path ($['name'][index]).
void collectPaths(const json::Value& v, const std::string& path,
                  std::unordered_map<const json::Value*, std::string>& out) {
  // Keyed by address, not by value, so equal nodes such as the two j members of kDescendants keep
  // their own paths.
  out[&v] = path;
  // items() is walked for arrays and objects alike; for an object, keys()[i] names items()[i].
  for (size_t i = 0; i < v.items().size(); ++i) {
    std::string child = path;
    if (v.kind == json::Kind::Array) {
      child.append("[").append(std::to_string(i)).append("]");
    } else {
      child += "['";
      for (char c : v.keys()[i].view()) {
        // Quote and backslash get a backslash in front, so the key made of one quote is written as
        // a backslash and a quote inside the brackets, as the kNames cases expect.
        if (c == '\'' || c == '\\') child += '\\';
        child += c;
      }
      child += "']";
    }
    collectPaths(v.items()[i], child, out);
  }
}

// The normalized paths of what query selects from doc.
std::vector<std::string> selectPaths(const char* doc, const char* query) {
  auto root = json::parseValue(doc);
  // EXPECT rather than ASSERT, so a bad document or query is reported and the sentinel below still
  // fails the case.
  EXPECT_TRUE(root.has_value()) << doc;
  auto path = Path::parse(query);
  EXPECT_TRUE(path.has_value()) << path.error().message;
  // A sentinel that no expected list contains, so a failed parse fails the comparison instead of
  // passing as an empty selection.
  if (!root || !path) return {"<error>"};
  std::unordered_map<const json::Value*, std::string> paths;
  // The map is built from *root, the same tree select reads, so the pointers select returns can be
  // looked up in it.
  collectPaths(*root, "$", paths);
  std::vector<std::string> got;
  auto selected = path->select(*root);
  // A select failure comes back as its message, so a budget error cannot pass for an empty result.
  if (!selected) return {selected.error().message};
  // A pointer that is not in the map, such as a node select made rather than found, shows as "<not
  // in document>".
  for (const json::Value* n : *selected) got.push_back(paths.count(n) ? paths[n] : "<not in document>");
  return got;
}

}  // namespace

// Slices, traced on kLetters: $[5:1:-2] starts at 5 and steps down while the index is above 1,
// giving 5 and 3. $[100:-100:-3] clamps the start to 6 and the end to just before 0, giving 6, 3
// and 0. $[::0] selects nothing, and $[-100:2] clamps its start to 0.
TEST(JSONPath, SelectsWhatTheRFCExamplesSelect) {
  using P = std::vector<std::string>;
  // both names the two members of kCompare in document order; none is the empty selection.
  const P both = {"$['obj']", "$['arr']"}, none;
  const P books = {"$['store']['book'][0]", "$['store']['book'][1]", "$['store']['book'][2]", "$['store']['book'][3]"};
  // want lists normalized paths in the order select must return them, repeats included: $.o[*, *]
  // selects j and k twice each.
  struct Case {
    const char* doc;
    const char* query;
    P want;
  } cases[] = {
      // Overview.
      {kBookstore,
       "$.store.book[*].author",
       {"$['store']['book'][0]['author']", "$['store']['book'][1]['author']", "$['store']['book'][2]['author']",
        "$['store']['book'][3]['author']"}},
      {kBookstore,
       "$..author",
       {"$['store']['book'][0]['author']", "$['store']['book'][1]['author']", "$['store']['book'][2]['author']",
        "$['store']['book'][3]['author']"}},
      {kBookstore, "$.store.*", {"$['store']['book']", "$['store']['bicycle']"}},
      {kBookstore,
       "$.store..price",
       {"$['store']['book'][0]['price']", "$['store']['book'][1]['price']", "$['store']['book'][2]['price']",
        "$['store']['book'][3]['price']", "$['store']['bicycle']['price']"}},
      {kBookstore, "$..book[2]", {books[2]}},
      {kBookstore, "$..book[2].author", {"$['store']['book'][2]['author']"}},
      {kBookstore, "$..book[2].publisher", none},
      {kBookstore, "$..book[-1]", {books[3]}},
      {kBookstore, "$..book[0,1]", {books[0], books[1]}},
      {kBookstore, "$..book[:2]", {books[0], books[1]}},
      {kBookstore, "$..book[?@.isbn]", {books[2], books[3]}},
      {kBookstore, "$..book[?@.price<10]", {books[0], books[2]}},
      {kBookstore, "$", {"$"}},
      // Name selector, with the string escapes.
      {kNames, "$.o['j j']", {"$['o']['j j']"}},
      {kNames, "$.o['j j']['k.k']", {"$['o']['j j']['k.k']"}},
      {kNames, R"($.o["j j"]["k.k"])", {"$['o']['j j']['k.k']"}},
      {kNames, R"($["'"]["@"])", {"$['\\'']['@']"}},
      {kNames, R"($['\'']['\u0040'])", {"$['\\'']['@']"}},
      // Wildcard selector.
      {kWildcard, "$[*]", {"$['o']", "$['a']"}},
      {kWildcard, "$.o[*]", {"$['o']['j']", "$['o']['k']"}},
      {kWildcard, "$.o[*, *]", {"$['o']['j']", "$['o']['k']", "$['o']['j']", "$['o']['k']"}},
      {kWildcard, "$.a[*]", {"$['a'][0]", "$['a'][1]"}},
      // Index selector.
      {R"(["a","b"])", "$[1]", {"$[1]"}},
      {R"(["a","b"])", "$[-2]", {"$[0]"}},
      {R"(["a","b"])", "$[2]", none},
      // Slice selector, and the bounds that matter: a zero step, bounds beyond the array.
      {kLetters, "$[1:3]", {"$[1]", "$[2]"}},
      {kLetters, "$[5:]", {"$[5]", "$[6]"}},
      {kLetters, "$[1:5:2]", {"$[1]", "$[3]"}},
      {kLetters, "$[5:1:-2]", {"$[5]", "$[3]"}},
      {kLetters, "$[::-1]", {"$[6]", "$[5]", "$[4]", "$[3]", "$[2]", "$[1]", "$[0]"}},
      {kLetters, "$[::0]", none},
      {kLetters, "$[-100:2]", {"$[0]", "$[1]"}},
      {kLetters, "$[-2:100]", {"$[5]", "$[6]"}},
      {kLetters, "$[ 5 : 100 : -3 ]", none},
      {kLetters, "$[100:-100:-3]", {"$[6]", "$[3]", "$[0]"}},
      // Filter selector.
      {kFilter, "$.a[?@.b == 'kilo']", {"$['a'][9]"}},
      {kFilter, "$.a[?(@.b == 'kilo')]", {"$['a'][9]"}},
      {kFilter, "$.a[?@>3.5]", {"$['a'][1]", "$['a'][4]", "$['a'][5]"}},
      {kFilter, "$.a[?@.b]", {"$['a'][6]", "$['a'][7]", "$['a'][8]", "$['a'][9]"}},
      {kFilter, "$[?@.*]", {"$['a']", "$['o']"}},
      {kFilter, "$[?@[?@.b]]", {"$['a']"}},
      {kFilter, "$.o[?@<3, ?@<3]", {"$['o']['p']", "$['o']['q']", "$['o']['p']", "$['o']['q']"}},
      {kFilter, "$.a[?@<2 || @.b == \"k\"]", {"$['a'][2]", "$['a'][7]"}},
      {kFilter, "$.a[?match(@.b, \"[jk]\")]", {"$['a'][6]", "$['a'][7]"}},
      {kFilter, "$.a[?search(@.b, \"[jk]\")]", {"$['a'][6]", "$['a'][7]", "$['a'][9]"}},
      {kFilter, "$.o[?@>1 && @<4]", {"$['o']['q']", "$['o']['r']"}},
      {kFilter, "$.o[?@.u || @.x]", {"$['o']['t']"}},
      {kFilter, "$.a[?@.b == $.x]", {"$['a'][0]", "$['a'][1]", "$['a'][2]", "$['a'][3]", "$['a'][4]", "$['a'][5]"}},
      {kFilter,
       "$.a[?@ == @]",
       {"$['a'][0]", "$['a'][1]", "$['a'][2]", "$['a'][3]", "$['a'][4]", "$['a'][5]", "$['a'][6]", "$['a'][7]",
        "$['a'][8]", "$['a'][9]"}},
      {kFilter, "$.a[?!@.b]", {"$['a'][0]", "$['a'][1]", "$['a'][2]", "$['a'][3]", "$['a'][4]", "$['a'][5]"}},
      {kFilter, "$.a[?!(@ < 5 || @.b)]", {"$['a'][1]", "$['a'][5]"}},
      // Comparisons: each selects both members of the document or neither.
      {kCompare, "$[?$.absent1 == $.absent2]", both},
      {kCompare, "$[?$.absent1 <= $.absent2]", both},
      {kCompare, "$[?$.absent == 'g']", none},
      {kCompare, "$[?$.absent1 != $.absent2]", none},
      {kCompare, "$[?$.absent != 'g']", both},
      {kCompare, "$[?1 <= 2]", both},
      {kCompare, "$[?1 > 2]", none},
      {kCompare, "$[?13 == '13']", none},
      {kCompare, "$[?'a' <= 'b']", both},
      {kCompare, "$[?'a' > 'b']", none},
      {kCompare, "$[?$.obj == $.arr]", none},
      {kCompare, "$[?$.obj != $.obj]", none},
      {kCompare, "$[?$.obj == $.obj]", both},
      {kCompare, "$[?$.obj != $.arr]", both},
      {kCompare, "$[?$.arr == $.arr]", both},
      {kCompare, "$[?$.arr != $.arr]", none},
      {kCompare, "$[?$.obj == 17]", none},
      {kCompare, "$[?$.obj != 17]", both},
      {kCompare, "$[?$.obj <= $.arr]", none},
      {kCompare, "$[?$.obj < $.arr]", none},
      {kCompare, "$[?$.obj <= $.obj]", both},
      {kCompare, "$[?$.arr <= $.arr]", both},
      {kCompare, "$[?1 <= $.arr]", none},
      {kCompare, "$[?1 >= $.arr]", none},
      {kCompare, "$[?1 > $.arr]", none},
      {kCompare, "$[?1 < $.arr]", none},
      {kCompare, "$[?true <= true]", both},
      {kCompare, "$[?true > true]", none},
      {kCompare, "$[?$.arr[0] == 2.0e0 && -0 == 0]", both},
      // Functions.
      {kBooks, "$[?length(@.authors) >= 5]", {"$[0]"}},
      {kBooks, "$[?count(@..color) == 1]", {"$[0]", "$[1]"}},
      {kBooks, "$[?match(@.date, \"1974-05-..\")]", {"$[0]"}},
      {kBooks, "$[?search(@.author, \"[BR]ob\")]", {"$[0]", "$[1]"}},
      {kBooks, "$[?value(@..color) == \"red\"]", {"$[0]", "$[1]"}},
      {kTexts, "$[?match(@, 'a.b')]", {"$[2]", "$[3]"}},
      {kTexts, "$[?search(@, '^a')]", {"$[4]"}},
      {kTexts, "$[?length(@) == 3]", {"$[0]", "$[1]", "$[2]", "$[3]", "$[4]"}},
      {kTexts, R"($[?match(@, '\\p{Ll}')])", {"$[5]"}},
      {kTexts, "$[?match(@, $[5])]", {"$[5]"}},
      {kTexts, "$[?match(@, 'a{2')]", none},
      {kTexts, "$[?match(@, 1)]", none},
      // Descendant segment.
      {kDescendants, "$..j", {"$['o']['j']", "$['a'][2][0]['j']"}},
      {kDescendants, "$..[0]", {"$['a'][0]", "$['a'][2][0]"}},
      {kDescendants,
       "$..[*]",
       {"$['o']", "$['a']", "$['o']['j']", "$['o']['k']", "$['a'][0]", "$['a'][1]", "$['a'][2]", "$['a'][2][0]",
        "$['a'][2][1]", "$['a'][2][0]['j']", "$['a'][2][1]['k']"}},
      {kDescendants, "$..o", {"$['o']"}},
      {kDescendants, "$.o..[*, *]", {"$['o']['j']", "$['o']['k']", "$['o']['j']", "$['o']['k']"}},
      {kDescendants, "$.a..[0, 1]", {"$['a'][0]", "$['a'][1]", "$['a'][2][0]", "$['a'][2][1]"}},
      // Null is a value, not nothing.
      {kNulls, "$.a", {"$['a']"}},
      {kNulls, "$.a[0]", none},
      {kNulls, "$.a.d", none},
      {kNulls, "$.b[0]", {"$['b'][0]"}},
      {kNulls, "$.b[*]", {"$['b'][0]"}},
      {kNulls, "$.b[?@]", {"$['b'][0]"}},
      {kNulls, "$.b[?@==null]", {"$['b'][0]"}},
      {kNulls, "$.c[?@.d==null]", none},
      {kNulls, "$.null", {"$['null']"}},
  };
  // The comparison cases show that two absent queries are equal, so == and <= hold and != fails,
  // while absent against 'g' is unequal. Objects and arrays compare only for equality, so <
  // against each other or against a number selects nothing. $.obj <= $.obj still holds through its
  // equality part.
  for (const auto& c : cases) {
    // In $.a[?@.b == $.x] the root has no x, so only the elements that also lack b, indices 0 to
    // 5, compare absent with absent and are kept. By the same rule, $.c[?@.d==null] selects
    // nothing, because absent is not null.
    SCOPED_TRACE(c.query);
    // match() must cover the whole string and search() only a part, so "kilo" passes search alone.
    // '.' matches é as one character but not \n or \r. count(@..color)==1 drops the third book,
    // which has two colors, and value() of two nodes is nothing, which equals no string.
    EXPECT_EQ(selectPaths(c.doc, c.query), c.want);
  }
}

// Each case gives the exact message, with the offset of the first byte the parser rejects; for
// $[?@.a==] that is the ']' at 8.
TEST(JSONPath, RefusesQueriesThatAreNotWellFormedOrNotWellTyped) {
  // Sixty-five filters, each nested in the one before. The 65th [?@ starts at offset 1 + 64 × 3 =
  // 193, so the error points at its '?' at 194, one level past the limit of 64.
  std::string deep = "$";
  for (int i = 0; i < 65; ++i) deep += "[?@";
  struct Case {
    std::string query;
    const char* error;
  } cases[] = {
      {"", "jsonpath: unexpected end at 0"},
      {"@.a", "jsonpath: unexpected '@' at 0"},
      {" $", "jsonpath: unexpected ' ' at 0"},
      {"$ ", "jsonpath: unexpected ' ' at 1"},
      {"$.", "jsonpath: unexpected end at 2"},
      {"$...a", "jsonpath: unexpected '.' at 3"},
      {"$. a", "jsonpath: unexpected ' ' at 2"},
      {"$.1", "jsonpath: unexpected '1' at 2"},
      {"$[0", "jsonpath: unexpected end at 3"},
      {"$.ab]", "jsonpath: unexpected ']' at 4"},
      {"$[01]", "jsonpath: unexpected '1' at 3"},
      {"$[-0]", "jsonpath: unexpected '0' at 3"},
      {"$[1.0]", "jsonpath: unexpected '.' at 3"},
      {"$[9007199254740992]", "jsonpath: integer out of range at 2"},
      {"$[1:2:3:4]", "jsonpath: unexpected ':' at 7"},
      {"$['a]", "jsonpath: unexpected end at 5"},
      {R"($["\'"])", "jsonpath: invalid escape at 3"},
      {R"($['\uD800'])", "jsonpath: lone surrogate at 3"},
      {"$['\t']", "jsonpath: unexpected \"\\t\" at 3"},
      {"$[?true]", "jsonpath: a literal is not a test at 3"},
      {"$[?@.a==]", "jsonpath: unexpected ']' at 8"},
      {"$[?@.a===1]", "jsonpath: unexpected '=' at 8"},
      {"$[?@.a==01]", "jsonpath: unexpected '1' at 9"},
      {"$[?@.a==1.]", "jsonpath: unexpected ']' at 10"},
      {"$[?@.a==1 && ]", "jsonpath: unexpected ']' at 13"},
      {"$[?!!@.a]", "jsonpath: unexpected '!' at 4"},
      {"$[?(@.a]", "jsonpath: unexpected ']' at 7"},
      {"$[?(@.a)==1]", "jsonpath: unexpected '=' at 8"},
      {"$[?@.*==1]", "jsonpath: query in a comparison is not singular at 3"},
      {"$[?@.a==True]", "jsonpath: unexpected 'T' at 8"},
      {"$[?foo(@.a)]", "jsonpath: unknown function foo at 3"},
      {"$[?length (@.a)==1]", "jsonpath: unexpected 'l' at 3"},
      {"$[?length(@)]", "jsonpath: length() result is not a test at 3"},
      {"$[?length(@.*)<3]", "jsonpath: length() argument 1 must be a value at 10"},
      {"$[?count(1)==1]", "jsonpath: count() argument 1 must be a query at 9"},
      {"$[?count(@.a==1)==1]", "jsonpath: count() argument 1 must be a query at 9"},
      {"$[?match(@.a,'x')==true]", "jsonpath: match() result cannot be compared at 3"},
      {"$[?match(@.a)]", "jsonpath: match() takes 2 arguments at 3"},
      {"$[?value(@..c)]", "jsonpath: value() result is not a test at 3"},
      {"$[?@=={}]", "jsonpath: unexpected '{' at 6"},
      {"$[?@.a==1e400]", "jsonpath: number out of range at 8"},
      {deep, "jsonpath: nesting deeper than 64 at 194"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto p = Path::parse(c.query);
    // ASSERT, so error() is never read from a path that parsed.
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, c.error);
  }
}

// A query that multiplies its node lists (8 nodes per level over 20 levels
// would be 8^20, descendants of descendants of a deep document many
// millions) gives up with an error instead of filling the memory, and never
// reads as "nothing selected".
TEST(JSONPath, QueryOverItsBudgetFails) {
  // Twenty segments of eight zero indexes, applied over twenty nested arrays. Each segment repeats
  // every node eight times, so the list holds 8^8 = 16777216 nodes after eight segments and passes
  // the limit by the ninth, long before 8^20.
  std::string eights = "$";
  for (int i = 0; i < 20; ++i) eights += "[0,0,0,0,0,0,0,0]";
  std::string deep;
  // A chain of 500 nested containers around a 1. Each ..* expands every selected node into all of
  // its descendants, so three in a row grow the list far past the limit.
  for (int i = 0; i < 250; ++i) deep += "{\"a\":[";
  deep += "1";
  for (int i = 0; i < 250; ++i) deep += "]}";
  struct Case {
    std::string doc, query;
  } cases[] = {
      {std::string(20, '[') + "1" + std::string(20, ']'), eights},
      {deep, "$..*..*..*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto root = json::parseValue(c.doc);
    auto path = Path::parse(c.query);
    // Both inputs are valid; only select is expected to fail.
    ASSERT_TRUE(root && path);
    auto selected = path->select(*root);
    ASSERT_FALSE(selected.has_value());
    // The exact message, so the failure is known to be the node limit and not some other error.
    EXPECT_EQ(selected.error().message, "json query selects more than 16777216 nodes");
  }
}
