// Headers and authentication of an outgoing request (httpx.h).

#include "auth/auth.h"
#include "common/ascii.h"
#include "httpx/httpx.h"
#include "httpx/url.h"

namespace quorbel::httpx {

namespace {

constexpr const char* kUserAgent = "quorbel/1.0";

}  // namespace

void applyHeaders(Outgoing& out, const model::Request& req, std::string_view defaultContentType) {
  bool contentType = false;
  if (req.Headers) {
    for (const auto& kv : *req.Headers) {
      if (!kv.Enabled || kv.Key.empty()) continue;
      std::string lower = toLowerASCII(kv.Key);
      // Matched case-insensitively; a Host header goes to out.Host and is not added to the header
      // map.
      if (lower == "host") {
        out.Host = kv.Value;
        continue;
      }
      if (lower == "content-type") contentType = true;
      // Repeated keys add further values under the key as it was written.
      out.Header[kv.Key].push_back(kv.Value);
    }
  }
  // The default applies only when no enabled header sets Content-Type in any case.
  if (!contentType && !defaultContentType.empty()) out.Header["Content-Type"] = {std::string(defaultContentType)};
  auto ua = out.Header.find("User-Agent");
  // An absent User-Agent, or one whose first value is empty, gets the default.
  if (ua == out.Header.end() || ua->second.empty() || ua->second.front().empty())
    out.Header["User-Agent"] = {kUserAgent};
}

void applyAuth(Outgoing& out, const model::Auth& auth) {
  auto param = auth::paramOf(auth);
  if (!param) return;
  if (!param->inQuery) {
    // A header parameter replaces any values already set under that name.
    out.Header[param->name] = {std::move(param->value)};
    return;
  }
  auto t = parseTarget(out.URL);
  // A URL that does not parse is left without the query parameter.
  if (!t) return;
  std::string query = setFormParam(queryOf(*t), param->name, param->value);
  t->url.set_encoded_query(query);
  out.URL = std::string(t->url.buffer());
}

}  // namespace quorbel::httpx
