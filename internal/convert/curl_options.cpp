/*
 * Holds the table of curl options the importer recognises, and the lookups over it. findLong and
 * findShort scan the table in order and return the first entry whose long name or short letter
 * matches. takesValue tells the caller whether the word after an option is that option's value. A
 * parser resolves a word to an OptSpec, then asks takesValue about its opt to decide whether to
 * consume the next word too. The table has static storage, so the returned pointers stay valid for
 * the program's life.
 */
#include "convert/curl_options.h"

namespace quorbel::convert {

namespace {

// Each entry pairs a long name (without the dashes) with its short letter, 0 where there is none,
// and the Opt the importer acts on. Several names share one Opt, such as data and data-ascii, or
// location and location-trusted, so those names are handled alike. Each long name and each nonzero
// letter appears once, so scan order never changes which entry a name finds.
constexpr OptSpec kOptions[] = {
    {"request", 'X', Opt::Request},
    {"header", 'H', Opt::Header},
    {"data", 'd', Opt::Data},
    {"data-ascii", 0, Opt::Data},
    {"data-raw", 0, Opt::DataRaw},
    {"data-binary", 0, Opt::DataBinary},
    {"data-urlencode", 0, Opt::DataURLEncode},
    {"json", 0, Opt::Json},
    {"form", 'F', Opt::Form},
    {"form-string", 0, Opt::FormString},
    {"user", 'u', Opt::User},
    {"basic", 0, Opt::Basic},
    {"digest", 0, Opt::Digest},
    {"ntlm", 0, Opt::NTLM},
    {"negotiate", 0, Opt::Negotiate},
    {"service-name", 0, Opt::ServiceName},
    {"anyauth", 0, Opt::OtherAuth},
    {"oauth2-bearer", 0, Opt::OAuth2Bearer},
    {"user-agent", 'A', Opt::UserAgent},
    {"referer", 'e', Opt::Referer},
    {"cookie", 'b', Opt::Cookie},
    {"insecure", 'k', Opt::Insecure},
    {"location", 'L', Opt::Location},
    {"location-trusted", 0, Opt::Location},
    {"max-redirs", 0, Opt::MaxRedirs},
    {"max-time", 'm', Opt::MaxTime},
    {"proxy", 'x', Opt::Proxy},
    {"proxy-user", 'U', Opt::ProxyUser},
    {"proxy-basic", 0, Opt::ProxyBasic},
    {"proxy-digest", 0, Opt::ProxyDigest},
    {"proxy-ntlm", 0, Opt::ProxyNTLM},
    {"proxy-negotiate", 0, Opt::ProxyNegotiate},
    {"get", 'G', Opt::Get},
    {"head", 'I', Opt::Head},
    {"url", 0, Opt::URL},
    {"compressed", 0, Opt::Compressed},
    {"upload-file", 'T', Opt::UploadFile},
    {"aws-sigv4", 0, Opt::AwsSigV4},
    // Options without a counterpart in a request; their values are skipped.
    {"output", 'o', Opt::IgnoredWithValue},
    {"write-out", 'w', Opt::IgnoredWithValue},
    {"cookie-jar", 'c', Opt::CookieJar},
    {"dump-header", 'D', Opt::IgnoredWithValue},
    {"cert", 'E', Opt::IgnoredWithValue},
    {"range", 'r', Opt::IgnoredWithValue},
    {"config", 'K', Opt::IgnoredWithValue},
    {"continue-at", 'C', Opt::IgnoredWithValue},
    {"speed-limit", 'Y', Opt::IgnoredWithValue},
    {"speed-time", 'y', Opt::IgnoredWithValue},
    {"time-cond", 'z', Opt::IgnoredWithValue},
    {"telnet-option", 't', Opt::IgnoredWithValue},
    {"quote", 'Q', Opt::IgnoredWithValue},
    {"ftp-port", 'P', Opt::IgnoredWithValue},
    {"connect-timeout", 0, Opt::IgnoredWithValue},
    {"retry", 0, Opt::IgnoredWithValue},
    {"retry-delay", 0, Opt::IgnoredWithValue},
    {"retry-max-time", 0, Opt::IgnoredWithValue},
    {"cacert", 0, Opt::IgnoredWithValue},
    {"capath", 0, Opt::IgnoredWithValue},
    {"key", 0, Opt::IgnoredWithValue},
    {"cert-type", 0, Opt::IgnoredWithValue},
    {"key-type", 0, Opt::IgnoredWithValue},
    {"resolve", 0, Opt::IgnoredWithValue},
    {"connect-to", 0, Opt::IgnoredWithValue},
    {"interface", 0, Opt::IgnoredWithValue},
    {"limit-rate", 0, Opt::IgnoredWithValue},
    {"unix-socket", 0, Opt::IgnoredWithValue},
    {"proto", 0, Opt::IgnoredWithValue},
    {"proto-redir", 0, Opt::IgnoredWithValue},
    {"trace", 0, Opt::IgnoredWithValue},
    {"trace-ascii", 0, Opt::IgnoredWithValue},
    {"stderr", 0, Opt::IgnoredWithValue},
    {"verbose", 'v', Opt::Ignored},
    {"silent", 's', Opt::Ignored},
    {"show-error", 'S', Opt::Ignored},
    {"include", 'i', Opt::Ignored},
    {"fail", 'f', Opt::Ignored},
    {"globoff", 'g', Opt::Ignored},
    {"netrc", 'n', Opt::Ignored},
    {"no-buffer", 'N', Opt::Ignored},
    {"remote-name", 'O', Opt::Ignored},
    {"remote-time", 'R', Opt::Ignored},
    {"progress-bar", '#', Opt::Ignored},
    {"ipv4", '4', Opt::Ignored},
    {"ipv6", '6', Opt::Ignored},
    {"http1.0", '0', Opt::Ignored},
    {"tlsv1", '1', Opt::Ignored},
    {"fail-with-body", 0, Opt::Ignored},
    {"http1.1", 0, Opt::Ignored},
    {"http2", 0, Opt::Ignored},
    {"http2-prior-knowledge", 0, Opt::Ignored},
    {"http3", 0, Opt::Ignored},
    {"no-progress-meter", 0, Opt::Ignored},
    {"tcp-nodelay", 0, Opt::Ignored},
    {"path-as-is", 0, Opt::Ignored},
    {"raw", 0, Opt::Ignored},
    {"ssl-no-revoke", 0, Opt::Ignored},
    {"tlsv1.2", 0, Opt::Ignored},
    {"tlsv1.3", 0, Opt::Ignored},
    {"no-keepalive", 0, Opt::Ignored},
};

}  // namespace

// Only the bare flags listed here stand alone. Every other Opt, IgnoredWithValue and CookieJar
// included, falls to the default and takes the next word as its value. A new flag-only Opt must be
// added to this list, or the word after it would be swallowed as its value.
bool takesValue(Opt o) {
  switch (o) {
    case Opt::Basic:
    case Opt::Digest:
    case Opt::NTLM:
    case Opt::Negotiate:
    case Opt::OtherAuth:
    case Opt::ProxyBasic:
    case Opt::ProxyDigest:
    case Opt::ProxyNTLM:
    case Opt::ProxyNegotiate:
    case Opt::Insecure:
    case Opt::Location:
    case Opt::Get:
    case Opt::Head:
    case Opt::Compressed:
    case Opt::Ignored: return false;
    default: return true;
  }
}

// Linear scan by exact, case-sensitive text, so "Header" or "--header" gives nullptr.
const OptSpec* findLong(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.longName == name) return &o;
  return nullptr;
}

// Same scan over the letters, compared exactly as given, so 'h' and 'H' are different options.
const OptSpec* findShort(char c) {
  for (const auto& o : kOptions)
    if (o.shortName == c) return &o;
  return nullptr;
}

}  // namespace quorbel::convert
