/*
 * Dispatches API requests by method and path. match tries the routes in the order they were added,
 * splits pattern and path on '/', compares them segment by segment and returns the first route
 * whose method fits. When only the method missed, it returns the sorted methods that path does
 * take instead. serve runs the matched handler with the decoded wildcard values, or answers 404 or
 * 405. The request and response helpers compare header names with ASCII case folding.
 */
#include "webapi/router.h"

#include <algorithm>
#include <set>

#include "common/ascii.h"
#include "common/form.h"

namespace quorbel::webapi {

namespace {

// A path not starting with '/' yields no segments; otherwise each '/' starts one, so "/a//b/"
// gives "a", "", "b", "" and "/" gives a single empty segment.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Matches path segments against pattern segments; wildcard values land in
// params, decoded.
bool matchPath(std::string_view pattern, std::string_view path,
               std::map<std::string, std::string, std::less<>>& params) {
  auto want = segments(pattern);
  auto got = segments(path);
  if (want.size() != got.size()) return false;
  std::map<std::string, std::string, std::less<>> found;
  for (size_t i = 0; i < want.size(); ++i) {
    // Each path segment is percent-decoded before it is compared, so a path segment "%61pi" equals
    // a literal pattern segment "api".
    std::string value = *percentUnescape(got[i], false, BadEscape::Keep);
    // Only a segment longer than "{}" and wrapped in braces is a wildcard, and an empty value
    // never fills it.
    if (want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}') {
      if (value.empty()) return false;
      found.emplace(std::string(want[i].substr(1, want[i].size() - 2)), std::move(value));
      continue;
    }
    if (value != want[i]) return false;
  }
  // params is replaced only on a full match, so a failed attempt leaves the caller's map as it
  // was.
  params = std::move(found);
  return true;
}

void plainText(ApiResponse& res, int status, std::string_view text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
}

}  // namespace

std::string_view ApiRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

bool ApiRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFoldASCII(h.first, name); });
}

std::string ApiRequest::queryValue(std::string_view name) const {
  FormValues values = parseQuery(query);
  auto it = values.find(std::string(name));
  // A repeated query parameter gives its first value.
  return it == values.end() ? std::string() : it->second.front();
}

std::string ApiRequest::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void ApiResponse::setHeader(std::string_view name, std::string_view value) {
  // Every earlier value is removed regardless of name case before appending, so the header appears
  // once, at the end of the list.
  std::erase_if(headers, [&](const auto& h) { return equalFoldASCII(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

std::string_view ApiResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

void Router::add(Route r) { routes_.push_back(std::move(r)); }

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  std::set<std::string> allowed;
  for (const Route& r : routes_) {
    std::map<std::string, std::string, std::less<>> params;
    if (!matchPath(r.pattern, path, params)) continue;
    // A GET route answers HEAD as well.
    if (r.method == method || (r.method == "GET" && method == "HEAD")) {
      m.route = &r;
      m.params = std::move(params);
      return m;
    }
    // A route whose pattern matched but whose method did not adds its method to Allow; std::set
    // sorts and dedupes, so GET and DELETE routes give "DELETE, GET, HEAD".
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
  }
  for (const auto& a : allowed) {
    if (!m.allow.empty()) m.allow.append(", ");
    m.allow.append(a);
  }
  return m;
}

void Router::serve(ApiRequest& req, ApiResponse& res) const {
  Match m = match(req.method, req.path);
  if (m.route) {
    req.params = std::move(m.params);
    m.route->handler(req, res);
    return;
  }
  // An empty allow means no pattern matched the path at all.
  if (m.allow.empty()) {
    plainText(res, 404, "404 page not found");
    return;
  }
  res.setHeader("Allow", m.allow);
  plainText(res, 405, "Method Not Allowed");
}

}  // namespace quorbel::webapi
