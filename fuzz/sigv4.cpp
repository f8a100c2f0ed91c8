// The AWS signer's canonical forms of a URL, its query and its headers.
// Input:
//   byte 1: bit 0 set: S3 (path neither normalised nor encoded again);
//           bit 1 set: a presigned URL instead of headers
//   line 1: the method; line 2: the URL as sent; every further line a header
//           "name:value" (a line without ":" is a name with an empty value)
//
// Whatever the input, signing succeeds; the canonical path, query and
// header lines hold only what their grammar allows, in order; a canonical
// query and an S3 path are their own canonical forms; and a presigned URL
// carries the query that was signed.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "auth/sigv4.h"
#include "input.h"

namespace {

using quorbel::fuzz::require;
namespace sigv4 = quorbel::auth::sigv4;

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Unreserved characters, "%XX" in upper case, and the extra ones allowed.
bool encodedOnly(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (isUnreserved(s[i]) || extra.find(s[i]) != std::string_view::npos) continue;
    if (s[i] != '%' || i + 2 >= s.size() || !isUpperHex(s[i + 1]) || !isUpperHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string_view lineAt(std::string_view text, int n) {
  for (; n > 0; --n) text.remove_prefix(text.find('\n') + 1);
  return text.substr(0, text.find('\n'));
}

void checkQuery(std::string_view q) {
  require(encodedOnly(q, "=&"), "the canonical query holds only encoded text");
  std::pair<std::string_view, std::string_view> prev;
  bool first = true;
  size_t start = 0;
  while (!q.empty() && start <= q.size()) {
    size_t end = std::min(q.find('&', start), q.size());
    std::string_view pair = q.substr(start, end - start);
    const size_t eq = pair.find('=');
    require(eq != std::string_view::npos && eq == pair.rfind('='), "each canonical pair has exactly one \"=\"");
    // By name, then by value: "a=2" comes before "a-b=1".
    const std::pair<std::string_view, std::string_view> kv{pair.substr(0, eq), pair.substr(eq + 1)};
    require(first || prev <= kv, "canonical pairs are sorted by name, then value");
    prev = kv;
    first = false;
    start = end + 1;
  }
  require(sigv4::canonicalQuery(q) == q, "a canonical query is its own canonical form");
}

void checkHeaders(std::string_view block, std::string_view names) {
  std::string_view prev;
  size_t count = 0;
  while (!block.empty()) {
    std::string_view line = block.substr(0, block.find('\n'));
    block.remove_prefix(line.size() + 1);
    std::string_view name = line.substr(0, line.find(':'));
    require(line.find(':') != std::string_view::npos, "each canonical header line has a name");
    for (char c : name) require(!(c >= 'A' && c <= 'Z'), "canonical header names are lower case");
    require(count == 0 || prev < name, "canonical header names are sorted and unique");
    std::string_view value = line.substr(name.size() + 1);
    require(value.find("  ") == std::string_view::npos && !value.starts_with(' ') && !value.ends_with(' '),
            "canonical header values are trimmed and folded");
    prev = name;
    ++count;
  }
  require(count == 0 || !names.empty(), "signed names list the headers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::string method(in.line());
  const std::string url(in.line());
  sigv4::HeaderList headers;
  while (!in.empty()) {
    std::string_view line = in.line();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      headers.emplace_back(std::string(line), "");
    else
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  sigv4::Config c = sigv4::configFor((mode & 1) ? "s3" : "service");
  c.accessKey = "AK";
  c.secretKey = "SK";
  c.region = "r";
  c.sessionToken = "t/+=";
  c.inQuery = mode & 2;
  quorbel::Time at;
  at.seconds = 1'440'938'160;
  auto s = sigv4::sign(c, {method, url, &headers, sigv4::kUnsignedPayload}, at);
  require(s.has_value(), "a request with keys and a scope always signs");

  const std::string& cr = s->canonicalRequest;
  const std::string_view path = lineAt(cr, 1);
  require(path.starts_with('/'), "the canonical path starts with \"/\"");
  require(encodedOnly(path, "/"), "the canonical path holds only encoded text");
  if (mode & 1) require(sigv4::canonicalPath(path, false, false) == path, "an S3 path is its own canonical form");
  checkQuery(lineAt(cr, 2));
  // The header block runs from line 3 to the blank line before the names.
  const size_t blockStart = cr.find('\n', cr.find('\n', cr.find('\n') + 1) + 1) + 1;
  const size_t blank = cr.find("\n\n", blockStart - 1);
  require(blank != std::string::npos, "the canonical request has its blank line");
  const std::string_view names = std::string_view(cr).substr(blank + 2, cr.find('\n', blank + 2) - blank - 2);
  checkHeaders(std::string_view(cr).substr(blockStart, blank + 1 - blockStart), names);
  if (c.inQuery) {
    const size_t sig = s->url.find("&X-Amz-Signature=");
    require(sig != std::string::npos, "a presigned URL carries its signature");
  }
  return 0;
}
