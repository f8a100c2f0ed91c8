// Telling the format of an import from its text.

#include "common/ascii.h"
#include "common/random.h"
#include "convert/convert.h"
#include "convert/curl_words.h"
#include "convert/shared.h"

namespace quorbel::convert {

namespace {

bool startsWithCurl(std::string_view text) {
  std::string_view t = trimASCIISpace(text);
  for (std::string_view word : {"curl.exe", "curl"})
    if (t.starts_with(word) && (t.size() == word.size() || isASCIISpace(t[word.size()]) || t[word.size()] == '^'))
      return true;
  return false;
}

// A YAML text that names itself an OpenAPI or Swagger description in a
// top-level key.
bool looksLikeOpenAPIYAML(std::string_view text) {
  for (std::string_view key : {"openapi:", "swagger:", "\"openapi\":", "\"swagger\":", "'openapi':", "'swagger':"}) {
    size_t at = text.find(key);
    if (at != std::string_view::npos && (at == 0 || text[at - 1] == '\n')) return true;
  }
  return false;
}

Result<std::string> formatOf(std::string_view text) {
  if (startsWithCurl(text)) return std::string("curl");
  std::string_view t = trimASCIISpace(text);
  if (!t.starts_with("{")) {
    if (looksLikeOpenAPIYAML(text)) return std::string("openapi");
    return fail(std::string(kUnrecognised));
  }
  auto doc = readDocument(text);
  if (!doc) return std::unexpected(doc.error());
  const json::Value* d = &*doc;
  if (member(d, "openapi") || member(d, "swagger")) return std::string("openapi");
  if (isObject(member(d, "log")) && member(member(d, "log"), "entries")) return std::string("har");
  if (isArray(member(d, "item")) && member(d, "info")) return std::string("collection");
  if (isArray(member(d, "values"))) return std::string("environment");
  return fail(std::string(kUnrecognised));
}

}  // namespace

Result<Imported> importText(std::string_view text, std::string_view format) {
  std::string f(format);
  if (f.empty() || f == "auto") {
    auto found = formatOf(text);
    if (!found) return std::unexpected(found.error());
    f = *found;
  }
  if (f == "curl") return importCurl(text);
  if (f == "har") return importHAR(text);
  if (f == "openapi") return importOpenAPI(text);
  if (f == "collection") return importCollection(text);
  if (f == "environment") return importEnvironment(text);
  return fail("unknown import format " + quote(f));
}

Status giveFreshIDs(Imported& in) {
  auto fresh = [](std::string& id) -> Status {
    auto hex = randomHex(16);
    if (!hex) return std::unexpected(hex.error());
    id = std::move(*hex);
    return {};
  };
  if (in.Collection) {
    if (auto st = fresh(in.Collection->ID); !st) return st;
    if (in.Collection->Requests)
      for (auto& r : *in.Collection->Requests)
        if (auto st = fresh(r.ID); !st) return st;
  }
  if (in.Environment)
    if (auto st = fresh(in.Environment->ID); !st) return st;
  return {};
}

}  // namespace quorbel::convert
