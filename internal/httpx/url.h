#pragma once
// URL parsing shared by assembly, the exchange and the engine: one parser
// with our error texts, and proxy URLs. Internal to the package; buildURL
// and proxyFromEnvironment are in httpx.h.

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorbel::httpx {

// Why text is not a URL: the first offending character or escape.
std::string syntaxProblem(std::string_view text);

// RFC 3986 syntax, the scheme in lower case.
Result<boost::urls::url> parseURL(std::string_view text);

// A request's URL. A malformed escape in its query ("?q=100%") is no parse
// error; Boost.URL cannot hold one, so url has each such "%" written "%25"
// and rawQuery keeps the query as typed, which is what goes out.
struct Target {
  boost::urls::url url;
  std::optional<std::string> rawQuery;  // set only when it differs from url's query
};

// Like parseURL, but malformed escapes in the query are accepted.
Result<Target> parseTarget(std::string_view text);

// The URL's text with the query as typed.
std::string targetText(const boost::urls::url& url, const std::optional<std::string>& rawQuery);

// The query to read pairs from: as typed, so that the malformed pairs are
// the ones dropped.
std::string_view queryOf(const Target& t);

// The host without brackets, in lower case.
std::string hostOf(const boost::urls::url_view& u);

// The port, or the scheme's default.
std::string portOf(const boost::urls::url_view& u);

// A proxy URL checked for what the client can use. From the environment a
// bare "host:port" is read as an http proxy.
Result<std::string> checkProxy(const std::string& text, bool bareHostAllowed);

}  // namespace quorbel::httpx
