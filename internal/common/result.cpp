/*
 * Renders any byte string as a double-quoted, escaped string. quote reads the input byte by byte:
 * ASCII goes through named escapes, with \xNN for other controls and DEL. A byte at or above 0x80
 * starts a UTF-8 sequence that decodeRune decodes; the sequence is copied when printable accepts
 * its code point and escaped otherwise.
 */
#include "common/result.h"

#include "common/utf8.h"

namespace quorbel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points above 0x7F that are not printable: controls, format
// characters, separators other than the plain space, private use and
// non-characters.
bool printable(int32_t cp) {
  // Rejects the C1 controls U+0080..U+009F; quote never passes ASCII here.
  if (cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E || cp == 0x1680 || cp == 0x202F || cp == 0x205F || cp == 0x3000 ||
      cp == 0xFEFF)
    return false;
  if (cp == 0xA0) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of every plane, e.g. U+FFFE, U+1FFFF and U+10FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Rune r = decodeRune(s.substr(i));
      // An invalid byte is escaped alone as \xNN with r.len 1, so decoding resumes at the next
      // byte.
      if (r.cp < 0) {
        out.append("\\x").push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else if (printable(r.cp)) {
        out.append(s.substr(i, r.len));
      } else if (r.cp < 0x10000) {
        out.append("\\u");
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r.cp >> shift) & 15]);
      } else {
        out.append("\\U");
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r.cp >> shift) & 15]);
      }
      i += r.len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\x").push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quorbel
