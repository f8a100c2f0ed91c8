// The importers: curl command lines, HAR, OpenAPI/Swagger (JSON and YAML),
// collection and environment exports. The first byte picks the reader
// ('c' curl, 'h' HAR, 'o' OpenAPI, 'p' collection, 'e' environment, any
// other byte: told from the text); the rest is the input.
//
// Whatever imports writes records that read back to themselves, and a curl
// command read, written and read again reaches the same method, URL and
// query.

#include <string>
#include <string_view>

#include "convert/convert.h"
#include "input.h"

namespace {

using quorbel::fuzz::require;
namespace convert = quorbel::convert;
namespace json = quorbel::json;

void checkCurl(std::string_view text) {
  auto first = convert::parseCurl(text);
  if (!first) return;
  std::string cmd = convert::exportCurl(first->Request);
  auto again = convert::parseCurl(cmd);
  require(again.has_value(), "an exported command reads back");
  require(again->Request.Method == first->Request.Method, "the method survives export");
  require(again->Request.URL == first->Request.URL, "the URL survives export");
  require(json::encode(again->Request.Query) == json::encode(first->Request.Query), "the query survives export");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  char format = static_cast<char>(in.byte());
  std::string_view text = in.rest();
  if (format == 'c') checkCurl(text);
  std::string_view name = format == 'c'   ? "curl"
                          : format == 'h' ? "har"
                          : format == 'o' ? "openapi"
                          : format == 'p' ? "collection"
                          : format == 'e' ? "environment"
                                          : "auto";
  auto out = convert::importText(text, name);
  if (!out) return 0;
  std::string written = json::encode(*out);
  convert::Imported back;
  require(json::decode(written, back).has_value(), "the import's records read back");
  require(json::encode(back) == written, "the import's records read back to themselves");
  return 0;
}
