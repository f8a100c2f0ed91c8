// GraphQL documents: the parser, the validator over a fixed schema, and SDL
// read back from its own printing. Input: the document text.
//
// Besides the sanitizers (and the parser's bound on nesting, which keeps
// the stack whatever the input): an error has a position inside the text;
// validation of a parsed document ends with at most the capped number of
// errors; a schema read from the text prints SDL that reads back to the same
// SDL.

#include <memory>
#include <string>
#include <string_view>

#include "graphql/document.h"
#include "graphql/schema.h"
#include "graphql/validate.h"
#include "input.h"

namespace {

using quorbel::fuzz::require;
namespace graphql = quorbel::graphql;

constexpr std::string_view kSchema = R"(
enum Role { ADMIN USER }
input Filter { role: Role, ids: [ID!], limit: Int! = 10, name: String! }
interface Node { id: ID! }
type User implements Node { id: ID! name: String friends(first: Int = 5, filter: Filter): [User!]! role: Role }
type Post implements Node { id: ID! title: String! author: User }
union Item = User | Post
type Query { user(id: ID!): User items(first: Int!): [Item!]! node(id: ID!): Node }
)";

const graphql::Index& schema() {
  static const graphql::Index index(std::make_shared<const graphql::Schema>(*graphql::schemaFromSDL(kSchema)));
  return index;
}

// Lines of text: how many line terminators start a new line.
size_t lines(std::string_view text) {
  size_t n = 1;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quorbel::fuzz::Input(data, size).rest();
  auto doc = graphql::parse(text);
  if (!doc) {
    require(doc.error().at.line >= 1 && doc.error().at.column >= 1, "a syntax error has a position");
    require(doc.error().at.line <= lines(text), "a syntax error is on a line of the text");
    return 0;
  }
  auto errors = graphql::validate(schema(), text, nullptr);
  require(errors.size() <= graphql::kMaxValidationErrors + 1, "validation errors are capped");
  auto sdl = graphql::schemaFromSDL(text);
  if (!sdl) return 0;
  std::string printed = graphql::printSDL(*sdl);
  if (printed.empty()) return 0;  // nothing but standard or introspection types: no document to read
  auto again = graphql::schemaFromSDL(printed);
  require(again.has_value(), "printed SDL reads back");
  require(graphql::printSDL(*again) == printed, "printed SDL reads back to the same SDL");
  return 0;
}
