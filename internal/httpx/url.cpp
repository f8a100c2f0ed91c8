#include "httpx/url.h"

#include <boost/url/parse.hpp>

#include "common/ascii.h"
#include "common/result.h"
#include "httpx/httpx.h"
#include "httpx/text.h"
#include "proxy/proxy.h"

namespace quorbel::httpx {

namespace urls = boost::urls;

namespace {

// quoted is the text as given; checked the text that was parsed.
std::string parseProblem(std::string_view quoted, std::string_view checked, URLFault fault) {
  // The message quotes the text as given but describes the checked text, so parseTarget can show
  // what was typed while reporting a fault in the repaired form.
  return "parse " + quote(quoted) + ": " +
         (fault == URLFault::PortNotNumber ? "invalid port after host" : syntaxProblem(checked));
}

std::string parseProblem(std::string_view text, URLFault fault) { return parseProblem(text, text, fault); }

bool wellEscaped(std::string_view s, size_t percent) {
  // Both hex digits must exist and be hex; "q=100%" at the end fails because percent + 2 runs past
  // the size.
  return percent + 2 < s.size() && hexDigitValue(s[percent + 1]) >= 0 && hexDigitValue(s[percent + 2]) >= 0;
}

// The query of text: after the first "?" and before the "#" that follows.
struct QuerySpan {
  size_t begin = std::string_view::npos;
  size_t size = 0;
};
QuerySpan querySpan(std::string_view text) {
  // The "#" is found first, so a "?" inside the fragment is never taken: in "a?b#c?d" the span
  // starts at 2 and has size 1, covering "b".
  size_t hash = text.find('#');
  size_t q = text.substr(0, hash).find('?');
  if (q == std::string_view::npos) return {};
  size_t end = hash == std::string_view::npos ? text.size() : hash;
  return {q + 1, end - q - 1};
}

// text with every "%" of its query that starts no escape written "%25".
std::string escapeLonePercents(std::string_view text, QuerySpan span) {
  // Everything up to and including the "?" is copied unchanged, so only the query is rewritten:
  // "?q=100%" becomes "?q=100%25".
  std::string out(text.substr(0, span.begin));
  std::string_view query = text.substr(span.begin, span.size);
  for (size_t i = 0; i < query.size(); ++i) {
    out.push_back(query[i]);
    if (query[i] == '%' && !wellEscaped(query, i)) out.append("25");
  }
  out.append(text.substr(span.begin + span.size));
  return out;
}

}  // namespace

// ---- URLs ------------------------------------------------------------------------------

std::string syntaxProblem(std::string_view text) {
  // Control characters are checked first, then other non-URI characters, then escapes; only the
  // first problem found is reported.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "invalid control character in URL";
  }
  for (char c : text)
    if (!isURIChar(c)) return "invalid character " + quote(std::string(1, c)) + " in URL";
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1))
    if (!wellEscaped(text, i)) return "invalid URL escape " + quote(text.substr(i, 3));
  return "not a valid URL";
}

Result<urls::url> parseURL(std::string_view text) {
  auto u = parseURLLowerScheme(text);
  if (u) return std::move(*u);
  return fail(parseProblem(text, u.error()));
}

Result<Target> parseTarget(std::string_view text) {
  // The strict parse is tried first; when it succeeds, rawQuery stays empty and the URL's own
  // query is the one used.
  auto strict = parseURLLowerScheme(text);
  if (strict) return Target{std::move(*strict), std::nullopt};
  QuerySpan span = querySpan(text);
  // Without a query there is nothing to repair, so the strict parse's fault is reported.
  if (span.begin == std::string_view::npos) return fail(parseProblem(text, strict.error()));
  std::string repaired = escapeLonePercents(text, span);
  auto u = parseURLLowerScheme(repaired);
  if (!u) return fail(parseProblem(text, repaired, u.error()));
  return Target{std::move(*u), std::string(text.substr(span.begin, span.size))};
}

std::string targetText(const urls::url& url, const std::optional<std::string>& rawQuery) {
  std::string text(url.buffer());
  if (!rawQuery || !url.has_query()) return text;
  std::string_view query = url.encoded_query();
  text.replace(static_cast<size_t>(query.data() - url.buffer().data()), query.size(), *rawQuery);
  return text;
}

std::string_view queryOf(const Target& t) {
  if (t.rawQuery) return *t.rawQuery;
  return t.url.has_query() ? std::string_view(t.url.encoded_query()) : std::string_view();
}

std::string hostOf(const urls::url_view& u) {
  switch (u.host_type()) {
    // IP hosts are printed from the parsed address and other hosts are lowered, so the same host
    // always yields the same key.
    case urls::host_type::ipv4: return u.host_ipv4_address().to_string();
    case urls::host_type::ipv6: return u.host_ipv6_address().to_string();
    default: return toLowerASCII(u.host());
  }
}

std::string portOf(const urls::url_view& u) {
  // An empty port, as in "h:", falls back to the default, and every scheme but https gets "80".
  if (u.has_port() && !u.port().empty()) return std::string(u.port());
  return u.scheme() == "https" ? "443" : "80";
}

// ---- proxies ---------------------------------------------------------------------------

Result<std::string> checkProxy(const std::string& text, bool bareHostAllowed) {
  auto p = parseProxyURL(text, bareHostAllowed);
  if (p) return p->text;
  std::string why;
  switch (p.error().fault) {
    case ProxyFault::NotURL: why = parseProblem(text, p.error().urlFault); break;
    case ProxyFault::UnsupportedScheme: why = "unsupported proxy scheme " + quote(p.error().scheme); break;
    case ProxyFault::NoHost: why = "no host"; break;
  }
  return fail("invalid proxy URL " + quote(text) + ": " + why);
}

Result<std::string> proxyFromEnvironment(std::string_view url) {
  auto u = parseURL(url);
  // A URL that does not parse or is not http(s) means no proxy: an empty success, not an error.
  if (!u) return std::string();
  std::string scheme(u->scheme());
  if (scheme != "http" && scheme != "https") return std::string();
  std::string proxy = environmentProxy(scheme == "https", hostOf(*u), portOf(*u));
  if (proxy.empty()) return std::string();
  return checkProxy(proxy, true);
}

// ---- assembly ------------------------------------------------------------------------------------

Result<std::string> buildURL(const model::Request& req) {
  std::string_view text = trimASCIISpace(req.URL);
  if (text.empty()) return fail("URL is empty");
  std::string full = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  auto parsed = parseTarget(full);
  if (!parsed) return wrap("invalid URL", parsed.error());
  urls::url& u = parsed->url;
  if (!u.has_authority() || u.encoded_host().empty()) return fail("invalid URL: no host in " + quote(req.URL));
  // With no extra pairs, the typed query is kept untouched.
  if (!req.Query || req.Query->empty()) return targetText(u, parsed->rawQuery);
  // Pairs from the request are appended after any existing values for the same key; disabled pairs
  // and pairs with an empty key are skipped.
  FormValues values = parseQuery(queryOf(*parsed));
  for (const auto& kv : *req.Query)
    if (kv.Enabled && !kv.Key.empty()) values[kv.Key].push_back(kv.Value);
  std::string query = encodeForm(values);
  // An empty merged query drops the "?" entirely.
  if (query.empty())
    u.remove_query();
  else
    u.set_encoded_query(query);
  // The query was rebuilt here, so rawQuery no longer applies and the URL's buffer is returned.
  return std::string(u.buffer());
}

}  // namespace quorbel::httpx
