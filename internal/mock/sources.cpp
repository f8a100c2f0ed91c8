// The three sources of a mock's routes: an OpenAPI description, a
// collection's saved examples, and the history.

#include <algorithm>
#include <set>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/form.h"
#include "mock/match.h"
#include "mock/mock.h"
#include "mock/tree.h"
#include "store/history.h"

namespace quorbel::mock {

namespace {

// History pages read per query, as History::List allows.
constexpr int64_t kHistoryPage = 1000;

bool isJSONType(std::string_view mediaType) {
  std::string t = toLowerASCII(mediaType.substr(0, mediaType.find(';')));
  return t == "application/json" || t.ends_with("+json") || t == "*/*";
}

// The status a response key names: "200", "2XX" (its first), "default"
// (200 when nothing else succeeds, else 500).
int statusOf(std::string_view key, bool hasSuccess) {
  // A "default" key next to any key starting with "2" is the error answer (500); on its own it is
  // the success (200). "4XX" gives 400, while "2x1" and "600" give 0, and the caller skips a key
  // that gives 0.
  if (key == "default") return hasSuccess ? 500 : 200;
  if (key.size() == 3 && key[0] >= '1' && key[0] <= '5') {
    if ((key[1] == 'X' || key[1] == 'x') && (key[2] == 'X' || key[2] == 'x')) return (key[0] - '0') * 100;
    int n = 0;
    for (char c : key) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return 0;
}

// A string example under a non-JSON type goes out as its raw text. Any other value, including a
// string under a JSON type, is written as JSON with sorted keys: "hi" for text/plain sends hi, and
// for application/json it sends "hi" in quotes.
std::string bodyText(const json::Value& v, bool json) {
  if (!json && v.kind == json::Kind::String) return std::string(v.text());
  return json::writeSorted(v, true);
}

// Holds the description by reference, so the description must outlive the builder. Warnings from
// reference resolution build up across every call to responses, and fromOpenAPI reads them once
// all operations are built.
class OpenAPIRoutes {
 public:
  explicit OpenAPIRoutes(const convert::OpenAPIDescription& d) : d_(d) {}

  // Each usable response key yields at least one Response, in declared order until the sort. An
  // operation with no responses object answers a bare 200.
  std::vector<Response> responses(const convert::OpenAPIOperation& op) {
    std::vector<Response> out;
    const json::Value* list = get(op.Operation, "responses");
    if (!list || list->kind != json::Kind::Object) return {{"", 200, {}, ""}};
    bool hasSuccess = false;
    // Computed over all keys before the loop, because a "default" that comes first still needs to
    // know whether a success is declared later.
    for (const auto& k : list->keys()) hasSuccess = hasSuccess || k.view().starts_with("2");
    for (size_t i = 0; i < list->keys().size(); ++i) {
      int status = statusOf(list->keys()[i], hasSuccess);
      if (status == 0) continue;
      // A reference that does not resolve drops that status, and the resolver records why in
      // warnings.
      const json::Value* r = d_.resolve(&list->items()[i], &warnings);
      if (!r) continue;
      size_t before = out.size();
      if (d_.Swagger2)
        swagger2(r, status, op, out);
      else
        openapi3(r, status, out);
      // A status whose media gives no body still answers, with an empty body and no headers.
      if (out.size() == before) out.push_back({"", status, {}, ""});
    }
    // The default answer: the first success, else the first declared.
    std::stable_sort(out.begin(), out.end(), [](const Response& a, const Response& b) {
      // The sort is stable, so declared order holds within each group: keys 404, 201, 200 become
      // 201, 200, 404, and the first one is the default answer.
      return (a.Status / 100 == 2) > (b.Status / 100 == 2);
    });
    // Reached when every key was skipped, for example keys such as "6XX" or unresolved references.
    if (out.empty()) out.push_back({"", 200, {}, ""});
    return out;
  }

  std::vector<std::string> warnings;

 private:
  // The backward loop leaves pick at the first JSON type, or at 0 (the first listed) when there is
  // none; for text/plain, application/xml, application/json the pick is 2. Named examples win, one
  // Response each, then a single example, then a body generated from the schema.
  void openapi3(const json::Value* r, int status, std::vector<Response>& out) {
    const json::Value* content = get(r, "content");
    if (!content || content->kind != json::Kind::Object || content->keys().empty()) return;
    size_t pick = 0;
    for (size_t i = content->keys().size(); i-- > 0;)
      if (isJSONType(content->keys()[i])) pick = i;
    const std::string type = content->keys()[pick].str();
    const json::Value* media = &content->items()[pick];
    bool json = isJSONType(type);
    // A wildcard cannot be sent as a Content-Type, so it is answered as application/json.
    Headers headers{{"Content-Type", type == "*/*" ? "application/json" : type}};
    size_t before = out.size();
    if (const json::Value* ex = get(media, "examples"); ex && ex->kind == json::Kind::Object) {
      for (size_t i = 0; i < ex->keys().size(); ++i) {
        // Each named example is resolved first because it may be a reference; one that lacks a
        // value member adds nothing.
        const json::Value* e = d_.resolve(&ex->items()[i], &warnings);
        if (const json::Value* v = get(e, "value"))
          out.push_back({ex->keys()[i].str(), status, headers, bodyText(*v, json)});
      }
      // Returns only when some example gave a body; otherwise control falls through to the single
      // example and then the schema.
      if (out.size() > before) return;
    }
    if (const json::Value* v = get(media, "example")) {
      out.push_back({"", status, headers, bodyText(*v, json)});
      return;
    }
    // The schema may be missing, and generate receives the null pointer as it is.
    json::Value v = generate(d_, get(media, "schema"));
    out.push_back({"", status, headers, bodyText(v, json)});
  }

  // Media types come from the operation's produces list, or the document's if the operation has
  // none. A JSON entry is preferred and the loop keeps the last one, so ["application/xml",
  // "application/a+json", "application/json"] gives application/json; with no list at all the type
  // stays application/json.
  void swagger2(const json::Value* r, int status, const convert::OpenAPIOperation& op, std::vector<Response>& out) {
    std::string type = "application/json";
    for (const json::Value* produces : {get(op.Operation, "produces"), get(d_.Tree.get(), "produces")}) {
      if (auto list = elements(produces); !list.empty()) {
        type = textOf(&list[0]);
        for (const auto& t : list)
          if (isJSONType(textOf(&t))) type = textOf(&t);
        break;
      }
    }
    const json::Value* schema = get(r, "schema");
    // Examples here are keyed by media type and give one response per status: the first JSON key,
    // or else the first key. That key, not produces, sets the Content-Type.
    if (const json::Value* ex = get(r, "examples"); ex && ex->kind == json::Kind::Object && !ex->keys().empty()) {
      size_t pick = 0;
      for (size_t i = ex->keys().size(); i-- > 0;)
        if (isJSONType(ex->keys()[i])) pick = i;
      out.push_back({"",
                     status,
                     {{"Content-Type", ex->keys()[pick].str()}},
                     bodyText(ex->items()[pick], isJSONType(ex->keys()[pick]))});
      return;
    }
    // With neither examples nor schema nothing is added, and responses supplies the empty
    // placeholder.
    if (!schema) return;
    out.push_back({"", status, {{"Content-Type", type}}, bodyText(generate(d_, schema), isJSONType(type))});
  }

  const convert::OpenAPIDescription& d_;
};

// The path of a URL as the user wrote it: without scheme and host, without
// a leading {{variable}} (a base URL), without its query.
std::string pathOfURL(std::string_view url, std::string* query) {
  // With a scheme present, scheme and host are cut; a URL with no slash after the host becomes
  // "/".
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    size_t slash = url.find('/', scheme + 3);
    url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  } else if (url.starts_with("{{")) {
    size_t close = url.find("}}");
    // An unclosed "{{" leaves the URL as it is.
    url = close == std::string_view::npos ? url : url.substr(close + 2);
  }
  size_t q = url.find('?');
  // The query is everything after the first "?", taken before the path is cut:
  // "{{base}}/users/{{id}}?q=1" gives "/users/{{id}}" and q=1.
  if (query && q != std::string_view::npos) *query = std::string(url.substr(q + 1));
  url = url.substr(0, q);
  size_t hash = url.find('#');
  url = url.substr(0, hash);
  std::string path(url);
  // A relative path such as "users", or an empty one, gets a leading slash, so every result starts
  // with "/".
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return path;
}

// "{{id}}" and ":id" segments as path templates.
std::string templated(const std::string& path) {
  // Walks the path once: "/users/{{id}}/:part" becomes "/users/{id}/{part}". A colon counts only
  // right after a slash, so "/a:b" is kept as it is, and an unclosed "{{" is copied as plain
  // characters.
  std::string out;
  for (size_t i = 0; i < path.size();) {
    if (path.compare(i, 2, "{{") == 0) {
      size_t close = path.find("}}", i);
      if (close != std::string::npos) {
        out += "{" + path.substr(i + 2, close - i - 2) + "}";
        i = close + 2;
        continue;
      }
    }
    if (path[i] == ':' && i > 0 && path[i - 1] == '/') {
      size_t end = path.find('/', i);
      if (end == std::string::npos) end = path.size();
      out += "{" + path.substr(i + 1, end - i - 1) + "}";
      i = end;
      continue;
    }
    out.push_back(path[i++]);
  }
  return out;
}

// Each value of a repeated parameter becomes its own condition. A value that still holds a "{{"
// variable is left out.
void addQueryConditions(std::string_view query, std::vector<Condition>& out) {
  for (const auto& [name, values] : parseQuery(query))
    for (const auto& v : values)
      if (v.find("{{") == std::string::npos) out.push_back({false, name, v});
}

// Headers a recorded response carries that describe its transfer, not its
// content: the mock's listener writes its own.
bool isTransferHeader(std::string_view name) {
  // Compared without regard to case, so "Content-Length" is dropped just like "content-length".
  for (std::string_view h :
       {"content-length", "transfer-encoding", "connection", "keep-alive", "content-encoding", "date", "server"})
    if (equalFoldASCII(name, h)) return true;
  return false;
}

}  // namespace

// The description moves into a shared pointer kept in Routes. Each Route's Operation points into
// that description's Operations, so the pointer stays valid for as long as the Routes exists.
Result<Routes> fromOpenAPI(std::string_view text) {
  auto read = convert::readOpenAPI(text);
  if (!read) return std::unexpected(read.error());
  auto d = std::make_shared<const convert::OpenAPIDescription>(std::move(*read));
  Routes out;
  out.Description = d;
  out.Warnings = d->Warnings;
  OpenAPIRoutes builder(*d);
  for (const auto& op : d->Operations) {
    Route r;
    r.Method = op.Method;
    r.Path = op.Path;
    r.Segments = splitPath(op.Path);
    r.Responses = builder.responses(op);
    r.Operation = &op;
    out.List.push_back(std::move(r));
  }
  // A builder warning is added to the reader's warnings only when it is new, so a broken reference
  // shared by several operations is reported once, in first-seen order.
  for (auto& w : builder.warnings)
    if (std::find(out.Warnings.begin(), out.Warnings.end(), w) == out.Warnings.end()) out.Warnings.push_back(w);
  return out;
}

// Only requests with saved examples become routes: one route per request, with one Response per
// example in saved order. The method defaults to GET and is uppercased.
Routes fromCollection(const model::Collection& c) {
  Routes out;
  for (const auto& req : c.Requests.value_or(std::vector<model::Request>{})) {
    if (!req.Examples || req.Examples->empty()) continue;
    Route r;
    r.Method = toUpperASCII(req.Method.empty() ? "GET" : req.Method);
    std::string query;
    r.Path = templated(pathOfURL(req.URL, &query));
    r.Segments = splitPath(r.Path);
    // Conditions come first from the URL's query and then from enabled Query rows that have a key,
    // so a parameter present in both is added twice.
    addQueryConditions(query, r.Conditions);
    for (const auto& row : req.Query.value_or(std::vector<model::KV>{}))
      if (row.Enabled && !row.Key.empty() && row.Value.find("{{") == std::string::npos)
        r.Conditions.push_back({false, row.Key, row.Value});
    for (const auto& ex : *req.Examples) {
      Response resp{ex.Name, static_cast<int>(ex.Status), {}, ex.Body};
      // Only enabled headers are kept, and transfer headers are removed.
      for (const auto& h : ex.Headers.value_or(std::vector<model::KV>{}))
        if (h.Enabled && !isTransferHeader(h.Key)) resp.Headers.emplace_back(h.Key, h.Value);
      r.Responses.push_back(std::move(resp));
    }
    out.List.push_back(std::move(r));
  }
  return out;
}

// Reads history in pages of kHistoryPage, by offset, until maxEntries is reached or a page comes
// back short. The last page is read whole, so maxEntries 1500 reads offsets 0 and 1000 (up to 2000
// entries), and 0 reads none. Only HTTP entries that match search are requested.
Result<Routes> fromHistory(store::History& h, const std::string& search, size_t maxEntries) {
  Routes out;
  std::set<std::string> seen;
  store::HistoryFilter f;
  f.Search = search;
  f.Protocol = "http";
  f.Limit = kHistoryPage;
  for (size_t read = 0; read < maxEntries; read += kHistoryPage) {
    f.Offset = static_cast<int64_t>(read);
    auto page = h.List(f);
    if (!page) return std::unexpected(page.error());
    // The seen key is the method plus the URL exactly as stored, so the same path with a different
    // query gives a second route.
    for (const auto& e : *page) {
      // Newest first: the first of a method and URL is the one replayed.
      if (!e.Error.empty() || e.Status == 0 || !seen.insert(e.Method + " " + e.URL).second) continue;
      // An entry whose detail cannot be read is skipped without an error.
      auto detail = h.Get(e.ID);
      if (!detail) continue;
      const model::Response& resp = detail->Response;
      Route r;
      r.Method = toUpperASCII(e.Method);
      std::string query;
      // History paths are not templated, so the route matches the recorded path literally.
      r.Path = pathOfURL(e.URL, &query);
      r.Segments = splitPath(r.Path);
      addQueryConditions(query, r.Conditions);
      Response answer{"", static_cast<int>(resp.Status), {}, resp.BodyText};
      // A binary body is decoded from base64; if decoding fails the body is empty.
      if (!resp.BodyIsText) answer.Body = base64Decode(resp.BodyBase64).value_or(std::string());
      for (const auto& kv : resp.Headers.value_or(std::vector<model::KV>{}))
        if (!isTransferHeader(kv.Key)) answer.Headers.emplace_back(kv.Key, kv.Value);
      if (resp.BodyTruncated)
        out.Warnings.push_back(r.label() + ": the recorded body was cut; the mock answers its stored part");
      r.Responses.push_back(std::move(answer));
      out.List.push_back(std::move(r));
    }
    // A page shorter than kHistoryPage is the last one.
    if (page->size() < static_cast<size_t>(kHistoryPage)) break;
  }
  return out;
}

}  // namespace quorbel::mock
