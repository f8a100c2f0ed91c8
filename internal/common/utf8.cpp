/*
 * Decodes, checks and repairs UTF-8, and escapes text for markup. decodeRune is the single decoder
 * the rest build on: validUTF8 and toValidUTF8 advance one sequence at a time with it, and
 * trimUnicodeSpace uses it to find the first and last non-space characters. markupEscaped repairs
 * invalid input with toValidUTF8 before it replaces markup and control characters.
 */
#include "common/utf8.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace quorbel {

Rune decodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 fit none of the ranges, since they could only start overlong two-byte
  // forms.
  if (c >= 0xC2 && c <= 0xDF) {
    // Every failure consumes one byte, so callers resume at the next byte.
    if (!cont(1)) return {-1, 1};
    return {static_cast<int32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return {-1, 1};
    unsigned char c1 = p[1];
    // The second-byte range excludes overlong three-byte forms after 0xE0 and the surrogates
    // U+D800..U+DFFF after 0xED.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return {-1, 1};
    return {static_cast<int32_t>(((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return {-1, 1};
    unsigned char c1 = p[1];
    // After 0xF0 the range excludes overlong four-byte forms; after 0xF4 it stops at U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return {-1, 1};
    return {static_cast<int32_t>(((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)), 4};
  }
  return {-1, 1};
}

bool validUTF8(std::string_view s) {
  // Bodies are mostly ASCII and can be 64 MiB: runs of ASCII are skipped
  // eight bytes at a time.
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    uint64_t word = 0;
    while (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0)) p += 8;
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p == end) return true;
    Rune r = decodeRune(std::string_view(p, static_cast<size_t>(end - p)));
    if (r.cp < 0) return false;
    p += r.len;
  }
  return true;
}

void appendRune(std::string& out, int32_t cp) {
  // Out-of-range values and surrogates are written as U+FFFD; a valid one such as U+20AC becomes
  // E2 82 AC.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    // Each invalid byte becomes one U+FFFD, so a truncated E2 82 yields two replacements.
    if (r.cp < 0)
      out.append("\xEF\xBF\xBD");
    else
      out.append(s.substr(i, r.len));
    i += r.len;
  }
  return out;
}

bool isUnicodeSpace(int32_t cp) {
  static constexpr int32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                        0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return std::find(std::begin(kSpaces), std::end(kSpaces), cp) != std::end(kSpaces);
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t start = 0, end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    Rune r = decodeRune(s.substr(i));
    if (!isUnicodeSpace(r.cp)) {
      if (!seen) start = i;
      seen = true;
      end = i + r.len;
    }
    i += r.len;
  }
  // Input that is all space, or empty, gives an empty view.
  return seen ? s.substr(start, end - start) : std::string_view();
}

std::string markupEscaped(std::string_view raw) {
  std::string s = validUTF8(raw) ? std::string(raw) : toValidUTF8(raw);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Line breaks and tabs become character references so an XML attribute value keeps them
      // instead of normalising them to spaces.
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += "&#9;"; break;
      default:
        // Other controls below 0x20 become U+FFFD; the unsigned cast keeps UTF-8 bytes, negative
        // as signed char, out of this branch.
        if (static_cast<unsigned char>(c) < 0x20)
          out += "\xEF\xBF\xBD";
        else
          out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorbel
