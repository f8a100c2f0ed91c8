// The importers: each input is read by every reader of
// convert::importFormats() and as told from the text. Its first byte is
// skipped (the seeds still begin with one that once chose their reader).
//
// Whatever imports writes records that read back to themselves (once the
// bytes that are not UTF-8 are replaced), and a curl
// command read, written and read again reaches the same method (as sent:
// in capitals), URL and query rows (those the engine sends).

#include <string>
#include <string_view>

#include "common/ascii.h"
#include "convert/convert.h"
#include "input.h"

namespace {

using quorbel::fuzz::require;
namespace convert = quorbel::convert;
namespace json = quorbel::json;

// The query rows the engine sends: enabled, with a name.
std::string sentQuery(const quorbel::model::List<quorbel::model::KV>& rows) {
  std::string out;
  if (!rows) return out;
  for (const auto& kv : *rows) {
    if (kv.Enabled && !kv.Key.empty()) out.append(kv.Key).append("=").append(kv.Value).append("\n");
  }
  return out;
}

void checkCurl(std::string_view text) {
  auto first = convert::parseCurl(text);
  if (!first) return;
  // A field with a NUL byte has no shell word: export refuses it.
  auto cmd = convert::exportCurl(first->Request);
  if (!cmd) return;
  auto again = convert::parseCurl(*cmd);
  require(again.has_value(), "an exported command reads back");
  // The command says the method as the engine sends it: in capitals.
  require(again->Request.Method == quorbel::toUpperASCII(first->Request.Method), "the method survives export");
  require(again->Request.URL == first->Request.URL, "the URL survives export");
  require(sentQuery(again->Request.Query) == sentQuery(first->Request.Query), "the query survives export");
}

// Whatever one import writes reads back to itself.
void checkImport(std::string_view text, std::string_view format) {
  auto out = convert::importText(text, format);
  if (!out) return;
  // Bytes of the input that are not UTF-8 are written as U+FFFD, so the
  // records are stable from their first reading on.
  convert::Imported back;
  require(json::decode(json::encode(*out), back).has_value(), "the import's records read back");
  std::string written = json::encode(back);
  convert::Imported again;
  require(json::decode(written, again).has_value(), "the import's records read back twice");
  require(json::encode(again) == written, "the import's records read back to themselves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  in.byte();
  std::string_view text = in.rest();
  checkCurl(text);
  for (const convert::ImportFormat& f : convert::importFormats()) checkImport(text, f.name);
  checkImport(text, convert::kAutoFormat);
  return 0;
}
