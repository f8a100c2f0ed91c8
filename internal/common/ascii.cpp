/*
 * Changes case, reads hex digits, tests URI characters and trims white space, one byte at a time.
 * Only the 26 ASCII letters change case, so bytes of UTF-8 sequences pass through untouched.
 */
#include "common/ascii.h"

namespace quorbel {

namespace {

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The space test is a template argument, so each trim function gets its own copy with the test
// inlined. An input made only of such spaces trims to empty.
template <bool (*isSpace)(char)>
std::string_view trimWith(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (foldASCII(a[i]) != foldASCII(b[i])) return false;
  return true;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldASCII(c);
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Letters, digits and the listed marks pass. A '%' is accepted on its own, without checking for
// the two hex digits that should follow it.
bool isURIChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

std::string_view trimASCIISpace(std::string_view s) { return trimWith<isASCIISpace>(s); }
std::string_view trimHTTPSpace(std::string_view s) { return trimWith<isHTTPSpace>(s); }

}  // namespace quorbel
