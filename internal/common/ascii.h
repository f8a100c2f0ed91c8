#pragma once
// ASCII text: letter case, hexadecimal digits, and the white-space sets of
// the grammars this program reads. Each set has its own name because the
// grammars differ in it, and a caller must get exactly its own.

#include <string>
#include <string_view>

namespace quorbel {

// Equal ignoring the case of ASCII letters only.
bool equalFoldASCII(std::string_view a, std::string_view b);
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
// 0..15 for a hexadecimal digit of either case, else -1.
int hexDigitValue(char c);
// A character a URI may hold: unreserved, reserved or "%" (RFC 3986).
bool isURIChar(char c);

// SP HT LF VT FF CR: isspace() in the C locale.
constexpr bool isASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// SP HT LF CR: white space between JSON tokens (RFC 8259).
constexpr bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// SP HT: optional white space in HTTP header fields (OWS, RFC 9110).
constexpr bool isHTTPSpace(char c) { return c == ' ' || c == '\t'; }
// SP HT LF FF CR: \s inside a {{placeholder}}, which is RE2's \s (no VT).
constexpr bool isPlaceholderSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// s without isASCIISpace characters at both ends.
std::string_view trimASCIISpace(std::string_view s);
// s without isHTTPSpace characters at both ends.
std::string_view trimHTTPSpace(std::string_view s);

}  // namespace quorbel
