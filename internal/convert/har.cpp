// HAR 1.2 archives: one request per entry.

#include "common/ascii.h"
#include "convert/convert.h"
#include "convert/shared.h"

namespace quorbel::convert {

namespace {

// Each element of the list becomes an enabled pair made from its name and value texts.
std::vector<model::KV> pairs(const json::Value* list) {
  std::vector<model::KV> out;
  for (const auto& p : elements(list)) out.push_back({true, textOf(member(&p, "name")), textOf(member(&p, "value"))});
  return out;
}

// Headers the engine writes itself: HTTP/2 pseudo-headers and the length.
bool dropHeader(std::string_view name) { return name.starts_with(":") || equalFoldASCII(name, "Content-Length"); }

// Params win over text. A multipart mime type (matched case-insensitively) gives form fields, and
// any other type with params gives urlencoded pairs. Only without params does the raw text become
// the body.
void postData(model::Request& r, const json::Value* pd, std::vector<std::string>& warnings) {
  if (!isObject(pd)) return;
  std::string mime = textOf(member(pd, "mimeType"));
  const json::Value* params = member(pd, "params");
  if (!elements(params).empty()) {
    if (toLowerASCII(mime).starts_with("multipart/")) {
      r.Body.Mode = "form";
      r.Body.Form.emplace();
      for (const auto& p : elements(params)) {
        model::FormField f = formField(true, textOf(member(&p, "name")), textOf(member(&p, "value")), "text");
        if (std::string file = textOf(member(&p, "fileName")); !file.empty()) {
          f.Type = "file";
          f.Value = file;
          warnings.push_back(r.Name + ": form field " + quote(f.Key) +
                             ": the archive does not hold the file; its name is kept as the path");
        }
        r.Body.Form->push_back(std::move(f));
      }
      // The engine writes the boundary of its own body.
      std::erase_if(*r.Headers, [](const model::KV& kv) { return equalFoldASCII(kv.Key, "Content-Type"); });
      return;
    }
    r.Body.Mode = "urlencoded";
    r.Body.URLEncoded = pairs(params);
    return;
  }
  setTextBody(r, mime, textOf(member(pd, "text")));
}

// The request's cookies as one Cookie header, unless the archive kept the
// header itself (browsers write both).
void cookieHeader(model::Request& r, const json::Value* cookies) {
  // With cookies a=1 and b=2 and no Cookie header already present, the added header reads "a=1;
  // b=2".
  if (elements(cookies).empty()) return;
  for (const auto& h : *r.Headers)
    if (equalFoldASCII(h.Key, "Cookie")) return;
  std::string line;
  for (const auto& c : pairs(cookies)) {
    if (!line.empty()) line += "; ";
    line += c.Key + "=" + c.Value;
  }
  r.Headers->push_back({true, "Cookie", std::move(line)});
}

}  // namespace

// Entries without a request object are skipped with a warning. The rest become requests, with the
// method upper-cased and defaulting to GET.
Result<Imported> importHAR(std::string_view text) {
  auto doc = readDocument(text);
  if (!doc) return std::unexpected(doc.error());
  const json::Value* entries = member(member(&*doc, "log"), "entries");
  if (!isArray(entries)) return fail("HAR without \"log.entries\"");
  Imported out;
  out.Format = "har";
  model::Collection c = namedCollection("HAR import");
  for (const auto& e : elements(entries)) {
    const json::Value* req = member(&e, "request");
    if (!isObject(req)) {
      out.Warnings.push_back("entry without a request skipped");
      continue;
    }
    model::Request r = newRequest(toUpperASCII(textOf(member(req, "method"), "GET")), textOf(member(req, "url")));
    r.Name = defaultName(r.Method, r.URL);
    // Headers are copied before postData runs, so its removal of Content-Type for multipart bodies
    // finds them.
    for (auto& h : pairs(member(req, "headers")))
      if (!dropHeader(h.Key)) r.Headers->push_back(std::move(h));
    cookieHeader(r, member(req, "cookies"));
    const json::Value* qs = member(req, "queryString");
    if (!elements(qs).empty()) {
      // The archive lists the query decoded; the URL holds it encoded.
      if (size_t hash = r.URL.find('#'); hash != std::string::npos) r.URL.resize(hash);
      if (size_t q = r.URL.find('?'); q != std::string::npos) r.URL.resize(q);
      *r.Query = pairs(qs);
    } else {
      // Without a listed query, splitQuery works from the URL itself.
      splitQuery(r, out.Warnings);
    }
    postData(r, member(req, "postData"), out.Warnings);
    c.Requests->push_back(std::move(r));
  }
  // The collection is returned even when every entry was skipped.
  out.Collection = std::move(c);
  return out;
}

}  // namespace quorbel::convert
