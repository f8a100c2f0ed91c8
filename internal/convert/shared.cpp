/*
 * Small lookups over the json::Value tree, plus builders for the model records that the format
 * readers share. member, textOf, isObject, isArray and elements all accept nullptr and give empty
 * results, so calls can be chained without checks. The auth, form and request builders fill only
 * the fields they are given. One table, kLangTypes, maps raw languages to media types for both
 * rawLangOf and mediaTypeOfLang, and setTextBody uses them to choose a body mode and to drop a
 * Content-Type header that adds nothing.
 */
#include "convert/shared.h"

#include "common/ascii.h"
#include "common/form.h"

namespace quorbel::convert {

namespace {

// Pairs a raw language with the one media type sent for it. rawLangOf checks the table in this
// order.
struct LangType {
  std::string_view lang;
  std::string_view mediaType;
};
// As the HTTP engine sends them.
constexpr LangType kLangTypes[] = {
    {"json", "application/json"}, {"xml", "application/xml"},
    {"html", "text/html"},        {"javascript", "application/javascript"},
    {"text", "text/plain"},
};

// Removes only the first enabled header whose name matches, ignoring ASCII case; disabled headers
// and later duplicates stay.
bool removeHeader(model::Request& req, std::string_view name) {
  auto& hs = *req.Headers;
  for (auto it = hs.begin(); it != hs.end(); ++it) {
    if (it->Enabled && equalFoldASCII(it->Key, name)) {
      hs.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

const json::Value* member(const json::Value* v, std::string_view key) {
  if (!v || v->kind != json::Kind::Object) return nullptr;
  // Searching from the end makes the last of repeated keys win.
  for (size_t i = v->keys().size(); i-- > 0;)
    if (v->keys()[i] == key) return &v->items()[i];
  return nullptr;
}

std::string textOf(const json::Value* v, std::string_view fallback) {
  if (!v) return std::string(fallback);
  switch (v->kind) {
    case json::Kind::String: return std::string(v->text());
    case json::Kind::Number:
    // Numbers and bools are written as compact JSON, so 3 reads "3" and true reads "true"; null,
    // objects and arrays give the fallback.
    case json::Kind::Bool: return json::writeSorted(*v, false);
    default: return std::string(fallback);
  }
}

bool isObject(const json::Value* v) { return v && v->kind == json::Kind::Object; }
bool isArray(const json::Value* v) { return v && v->kind == json::Kind::Array; }

std::span<const json::Value> elements(const json::Value* v) {
  return isArray(v) ? v->items() : std::span<const json::Value>();
}

// Both counts start at 1 and count bytes, not characters. An offset past the end gives the
// position after the last byte.
std::string positionOf(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

model::Auth basicAuth(std::string user, std::string pass) {
  model::Auth a;
  a.Type = "basic";
  a.BasicUser = std::move(user);
  a.BasicPass = std::move(pass);
  return a;
}

model::Auth challengeAuth(std::string type, std::string user, std::string pass) {
  model::Auth a;
  a.Type = std::move(type);
  // NTLM's "DOMAIN\\user" (or "DOMAIN/user"), split as libcurl splits it.
  size_t cut = a.Type == "ntlm" ? user.find('\\') : std::string::npos;
  if (a.Type == "ntlm" && cut == std::string::npos) cut = user.find('/');
  if (cut != std::string::npos) {
    a.Domain = user.substr(0, cut);
    user.erase(0, cut + 1);
  }
  a.Username = std::move(user);
  a.Password = std::move(pass);
  return a;
}

model::Auth bearerAuth(std::string token) {
  model::Auth a;
  a.Type = "bearer";
  a.BearerToken = std::move(token);
  return a;
}

model::Auth apiKeyAuth(std::string name, std::string value, std::string in) {
  model::Auth a;
  a.Type = "apikey";
  a.APIKeyName = std::move(name);
  a.APIKeyValue = std::move(value);
  a.APIKeyIn = std::move(in);
  return a;
}

model::FormField formField(bool enabled, std::string key, std::string value, std::string type) {
  model::FormField f;
  f.Enabled = enabled;
  f.Key = std::move(key);
  f.Value = std::move(value);
  f.Type = std::move(type);
  return f;
}

model::Collection namedCollection(std::string name) {
  model::Collection c;
  c.Name = std::move(name);
  c.Requests.emplace();
  return c;
}

model::Environment namedEnvironment(std::string name, std::vector<model::KV> vars) {
  model::Environment e;
  e.Name = std::move(name);
  e.Vars = std::move(vars);
  return e;
}

model::Request newRequest(std::string method, std::string url) {
  model::Request r;
  r.Protocol = "http";
  r.Method = std::move(method);
  r.URL = std::move(url);
  r.Headers.emplace();
  r.Query.emplace();
  return r;
}

// When :// appears, the scheme and host are dropped; then the query and fragment are cut. An empty
// rest becomes /, so GET with a bare host or an empty URL reads "GET /".
std::string defaultName(std::string_view method, std::string_view url) {
  std::string_view rest = url;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) rest = "/";
  std::string name(method);
  return name.append(" ").append(rest);
}

std::optional<std::vector<model::KV>> formRows(std::string_view text) {
  std::vector<model::KV> rows;
  // Splits on &. Empty pairs as in a&&b are skipped, a pair without = gets an empty value, and one
  // key or value that does not decode fails the whole text.
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = percentUnescape(pair.substr(0, eq), true);
    auto value = percentUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    rows.push_back({true, std::move(*key), std::move(*value)});
  }
  return rows;
}

void splitQuery(model::Request& req, std::vector<std::string>& warnings) {
  // The fragment is removed first, so a ? inside it is not taken for a query.
  if (size_t hash = req.URL.find('#'); hash != std::string::npos) {
    warnings.push_back("fragment " + quote(req.URL.substr(hash)) + " is not sent and was dropped");
    req.URL.resize(hash);
  }
  size_t q = req.URL.find('?');
  if (q == std::string::npos) return;
  auto rows = formRows(std::string_view(req.URL).substr(q + 1));
  // If the rows do not decode, the URL and Query stay as they were. Decoded rows are appended
  // after any existing ones.
  if (!rows) return;
  for (auto& kv : *rows) req.Query->push_back(std::move(kv));
  req.URL.resize(q);
}

std::string contentTypeOf(const model::Request& req) {
  // Headers may be absent. The first enabled match, ignoring case, wins.
  if (req.Headers)
    for (const auto& kv : *req.Headers)
      if (kv.Enabled && equalFoldASCII(kv.Key, "Content-Type")) return kv.Value;
  return {};
}

std::string rawLangOf(std::string_view mediaType) {
  // Parameters after ; are cut and the rest is trimmed and lower-cased, so "Application/JSON;
  // charset=utf-8" is json.
  std::string type = toLowerASCII(trimASCIISpace(mediaType.substr(0, mediaType.find(';'))));
  for (const auto& t : kLangTypes)
    if (type == t.mediaType) return std::string(t.lang);
  // Types with a suffix count too: application/vnd.api+json is json and image/svg+xml is xml.
  if (type.ends_with("+json") || type == "text/json") return "json";
  if (type.ends_with("+xml") || type == "text/xml") return "xml";
  return {};
}

std::string_view mediaTypeOfLang(std::string_view lang) {
  for (const auto& t : kLangTypes)
    if (t.lang == lang) return t.mediaType;
  return {};
}

void setTextBody(model::Request& req, std::string_view mediaType, std::string text) {
  std::string type = toLowerASCII(trimASCIISpace(mediaType.substr(0, mediaType.find(';'))));
  if (type == "application/x-www-form-urlencoded") {
    if (auto rows = formRows(text)) {
      req.Body.Mode = "urlencoded";
      req.Body.URLEncoded = std::move(*rows);
      // The header is dropped only when the media type has no parameters. Text whose rows fail to
      // decode falls through to a raw body.
      if (trimASCIISpace(mediaType) == type) removeHeader(req, "Content-Type");
      return;
    }
  }
  req.Body.Mode = "raw";
  req.Body.Raw = std::move(text);
  req.Body.RawLang = rawLangOf(mediaType);
  // The engine writes the language's own type; a header saying exactly that
  // adds nothing.
  if (!req.Body.RawLang.empty() && mediaType == mediaTypeOfLang(req.Body.RawLang)) removeHeader(req, "Content-Type");
}

}  // namespace quorbel::convert
