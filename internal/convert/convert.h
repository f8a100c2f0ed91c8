#pragma once
// Reading requests written for other tools (curl command lines, HAR files,
// OpenAPI and Swagger descriptions, collection and environment exports) into
// our records, and writing a request back as a curl command. Every reader
// reports what it could not carry over as a warning; none drops anything
// silently.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/json.h"
#include "json/value.h"
#include "model/model.h"

namespace quorbel::convert {

// What one import produced. Format names what was read: the name of one of
// importFormats().
struct Imported {
  std::string Format;
  std::optional<model::Collection> Collection;
  std::optional<model::Environment> Environment;
  std::vector<std::string> Warnings;
};
constexpr auto jsonFields(std::type_identity<Imported>) {
  return std::tuple{json::field("format", &Imported::Format),
                    json::field("collection", &Imported::Collection, json::kOmitEmpty),
                    json::field("environment", &Imported::Environment, json::kOmitEmpty),
                    json::field("warnings", &Imported::Warnings)};
}

// The message of an input that is none of the formats.
inline constexpr std::string_view kUnrecognised = "unrecognised import format";

// The format name that asks for the format to be told from the text.
inline constexpr std::string_view kAutoFormat = "auto";

// What telling a format looks at: the text and, for a text that begins with
// "{", its tree (else null).
struct Sample {
  std::string_view text;
  const json::Value* doc = nullptr;
};

// How a text fits a format. A text that names its format (a curl command, an
// "openapi" key) is that format whatever shape it has besides.
enum class Fit { No, Shape, Named };

// One import format: its name (Imported::Format, the "format" of an import),
// how a text fits it, and its reader.
struct ImportFormat {
  std::string_view name;
  Fit (*detect)(const Sample&);
  Result<Imported> (*read)(std::string_view text);
};

// Every import format, in the order the API description names them. Of two
// that fit a text as well, auto-detection takes the first.
std::span<const ImportFormat> importFormats();

// Reads text as format (kAutoFormat or "" to tell it from the text). A text
// of no known format fails with kUnrecognised; a malformed one with the
// reader's message and, where there is one, its line and column.
Result<Imported> importText(std::string_view text, std::string_view format);

Result<Imported> importCurl(std::string_view text);
Result<Imported> importHAR(std::string_view text);
Result<Imported> importOpenAPI(std::string_view text);
Result<Imported> importCollection(std::string_view text);
Result<Imported> importEnvironment(std::string_view text);

// Fresh ids for the collection, its requests and the environment, as a
// save into the workspace needs them.
Status giveFreshIDs(Imported& in);

// One curl command line (bash or Windows command-prompt quoting).
struct CurlCommand {
  model::Request Request;
  std::vector<std::string> Warnings;
};
Result<CurlCommand> parseCurl(std::string_view command);

// A bash command that sends req as the HTTP engine would: single-quoted
// words, one option per line. A field that goes into the command with a NUL
// byte, which no shell word can carry, fails as "<field> contains a NUL
// byte" (e.g. `header "X-A" contains a NUL byte`). Cookies, when given
// (a Cookie header's value), go in as -b.
Result<std::string> exportCurl(const model::Request& req, std::string_view cookies = {});

// The raw parts of an OpenAPI or Swagger description that a mock server
// answers from, read as the importer reads them. The pointers point into
// Tree.
struct OpenAPIOperation {
  std::string Method;  // upper case
  std::string Path;    // the template as written ("/users/{id}")
  std::string Name;    // as the importer names the request
  // Resolved; the operation's replace the path item's of the same name and place.
  std::vector<const json::Value*> Parameters;
  const json::Value* Operation = nullptr;  // resolved
};
struct OpenAPIDescription {
  std::shared_ptr<const json::Value> Tree;
  bool Swagger2 = false;
  std::vector<OpenAPIOperation> Operations;
  std::vector<std::string> Warnings;
  // The target of a local $ref chain; v itself without $ref; nullptr for a
  // reference that is external, broken, cyclic or too long (warned about
  // when warnings is given).
  const json::Value* resolve(const json::Value* v, std::vector<std::string>* warnings = nullptr) const;
};
Result<OpenAPIDescription> readOpenAPI(std::string_view text);

// A sample string of a schema's "format" ("date-time", "email", "uuid" …);
// "string" for a format it does not know.
std::string formatSample(std::string_view format);

// A JSON or YAML document as one tree. YAML is read when the text does not
// begin with "{" or "["; errors name their line and column.
Result<json::Document> readDocument(std::string_view text);

}  // namespace quorbel::convert
