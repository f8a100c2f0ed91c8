// The import formats, and telling the format of an import from its text.

#include "common/ascii.h"
#include "common/random.h"
#include "convert/convert.h"
#include "convert/curl_words.h"
#include "convert/shared.h"

namespace quorbel::convert {

namespace {

// Named when the trimmed text begins with curl or curl.exe as a whole word, followed by nothing,
// white space, or a caret that continues a prompt line. So "curl -X" and "curl^" fit, while
// "curlie" does not.
Fit curlFit(const Sample& s) {
  std::string_view t = trimASCIISpace(s.text);
  for (std::string_view word : {"curl.exe", "curl"})
    if (t.starts_with(word) && (t.size() == word.size() || isASCIISpace(t[word.size()]) || t[word.size()] == '^'))
      return Fit::Named;
  return Fit::No;
}

// A YAML text that names itself an OpenAPI or Swagger description in a
// top-level key.
bool looksLikeOpenAPIYAML(std::string_view text) {
  // A key counts only where it starts the text or follows a line end, so an indented, nested key
  // is not taken. The quoted forms cover keys written in JSON style inside YAML.
  for (std::string_view key : {"openapi:", "swagger:", "\"openapi\":", "\"swagger\":", "'openapi':", "'swagger':"}) {
    size_t at = text.find(key);
    if (at != std::string_view::npos && (at == 0 || text[at - 1] == '\n')) return true;
  }
  return false;
}

Fit openAPIFit(const Sample& s) {
  // A parsed tree exists only for text beginning with "{", so YAML always goes through the text
  // scan.
  bool named = s.doc ? member(s.doc, "openapi") || member(s.doc, "swagger") : looksLikeOpenAPIYAML(s.text);
  return named ? Fit::Named : Fit::No;
}

Fit harFit(const Sample& s) {
  return isObject(member(s.doc, "log")) && member(member(s.doc, "log"), "entries") ? Fit::Shape : Fit::No;
}

Fit collectionFit(const Sample& s) {
  return isArray(member(s.doc, "item")) && member(s.doc, "info") ? Fit::Shape : Fit::No;
}

Fit environmentFit(const Sample& s) { return isArray(member(s.doc, "values")) ? Fit::Shape : Fit::No; }

// Order decides ties: a format that names itself wins at once, and among shape fits the earliest
// entry wins. So a tree holding both an "item" array with "info" and a "values" array is read as a
// collection.
constexpr ImportFormat kFormats[] = {
    {"curl", curlFit, importCurl},
    {"har", harFit, importHAR},
    {"openapi", openAPIFit, importOpenAPI},
    {"collection", collectionFit, importCollection},
    {"environment", environmentFit, importEnvironment},
};

// The format that names itself first, else the first whose shape fits. Only
// a text that begins with "{" is read as a tree, and a malformed one fails
// with the reader's message.
Result<const ImportFormat*> formatOf(std::string_view text) {
  std::optional<json::Document> doc;
  if (trimASCIISpace(text).starts_with("{")) {
    auto read = readDocument(text);
    if (!read) return std::unexpected(read.error());
    doc = std::move(*read);
  }
  const Sample sample{text, doc ? &*doc : nullptr};
  const ImportFormat* shaped = nullptr;
  for (const ImportFormat& f : kFormats) {
    Fit fit = f.detect(sample);
    if (fit == Fit::Named) return &f;
    if (fit == Fit::Shape && !shaped) shaped = &f;
  }
  if (!shaped) return fail(std::string(kUnrecognised));
  return shaped;
}

}  // namespace

std::span<const ImportFormat> importFormats() { return kFormats; }

// The chosen importer runs on the raw text again, so a detected document is parsed a second time.
Result<Imported> importText(std::string_view text, std::string_view format) {
  if (format.empty() || format == kAutoFormat) {
    auto found = formatOf(text);
    if (!found) return std::unexpected(found.error());
    return (*found)->read(text);
  }
  for (const ImportFormat& f : kFormats)
    if (f.name == format) return f.read(text);
  return fail("unknown import format " + quote(std::string(format)));
}

// IDs are replaced one at a time, and the first failure returns at once, leaving any IDs already
// replaced in place.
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
