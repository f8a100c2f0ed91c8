// URL building of the HTTP engine: the typed URL with the request's query
// rows merged in. Input:
//   line 1: the URL as typed
//   lines after it: query rows, "+name=value" enabled, any other first
//           character disabled; with no line feed at all the request has no
//           query list (absent, not empty)
//
// A built URL is a URL the engine reads again to itself, and its query holds
// the typed query's pairs with every enabled row added.

#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "common/ascii.h"
#include "common/form.h"
#include "httpx/httpx.h"
#include "httpx/url.h"
#include "input.h"
#include "model/model.h"

namespace {

using quorbel::fuzz::require;
namespace httpx = quorbel::httpx;
namespace model = quorbel::model;

model::KV row(std::string_view line) {
  model::KV kv;
  kv.Enabled = !line.empty() && line.front() == '+';
  if (!line.empty()) line.remove_prefix(1);
  size_t eq = line.find('=');
  kv.Key = std::string(line.substr(0, eq));
  if (eq != std::string_view::npos) kv.Value = std::string(line.substr(eq + 1));
  return kv;
}

// The pairs of a URL's query as the engine reads them (a malformed escape
// in the query is no parse error; its pair is dropped).
quorbel::FormValues queryOf(std::string_view url) {
  auto t = httpx::parseTarget(url);
  require(t.has_value(), "a built URL reads again");
  return quorbel::parseQuery(httpx::queryOf(*t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  model::Request req;
  bool hasList = in.hasLine();
  req.URL = std::string(in.line());
  if (hasList) {
    req.Query.emplace();
    while (!in.empty()) req.Query->push_back(row(in.line()));
  }

  // A URL typed without a scheme whose query or path holds "://" (as in
  // "127.0.0.1:8080/x?next=http://y") reads as one with a scheme, and is
  // refused on purpose: the user is told to write the scheme.
  std::string_view asTyped = quorbel::trimASCIISpace(req.URL);
  if (auto sep = asTyped.find("://"); sep != std::string_view::npos && asTyped.find_first_of("/?#") < sep) return 0;

  auto built = httpx::buildURL(req);
  if (!built) return 0;

  model::Request again;
  again.URL = *built;
  auto rebuilt = httpx::buildURL(again);
  require(rebuilt.has_value() && *rebuilt == *built, "a built URL builds to itself");

  if (!req.Query || req.Query->empty()) return 0;
  // The typed query, as the engine read it, with the rows added.
  std::string typed(quorbel::trimASCIISpace(req.URL));
  if (typed.find("://") == std::string::npos) typed.insert(0, "http://");
  quorbel::FormValues want = queryOf(typed);
  for (const auto& kv : *req.Query)
    if (kv.Enabled && !kv.Key.empty()) want[kv.Key].push_back(kv.Value);
  require(queryOf(*built) == want, "the built query holds the typed pairs and the enabled rows");
  return 0;
}
