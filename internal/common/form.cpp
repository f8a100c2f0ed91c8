/*
 * Encodes and decodes the form encoding of queries. parseQuery splits on "&" and "=" and decodes
 * each part with percentUnescape, reading "+" as a space. encodeForm walks the sorted map and
 * escapes each byte through appendFormEscaped. setFormParam chains the two, so any query it
 * returns is re-sorted and re-escaped.
 */
#include "common/form.h"

#include "common/ascii.h"

namespace quorbel {

namespace {

bool keptInForm(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendFormEscaped(std::string& out, std::string_view s) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Unsigned, so bytes above 0x7F shift and mask as 0x80 to 0xFF rather than as negative values.
    auto c = static_cast<unsigned char>(ch);
    if (keptInForm(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first, then low: "/" (0x2F) becomes "%2F".
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
}

}  // namespace

std::optional<std::string> percentUnescape(std::string_view s, bool plusIsSpace, BadEscape bad) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must lie inside s. For "a%4" at i = 1, i + 2 is 3, which is not below the size
    // 3, so the escape is malformed.
    int hi = i + 2 < s.size() ? hexDigitValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (bad == BadEscape::Fail) return std::nullopt;
      out.push_back(c);
      continue;
    }
    // "%41" gives 4 * 16 + 1 = 65, the byte "A".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string setFormParam(std::string_view query, const std::string& name, const std::string& value) {
  FormValues values = parseQuery(query);
  values[name] = {value};
  return encodeForm(values);
}

std::string encodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      appendFormEscaped(out, name);
      out.push_back('=');
      appendFormEscaped(out, v);
    }
  }
  return out;
}

FormValues parseQuery(std::string_view query) {
  FormValues values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding ";" is skipped whole rather than split on it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto name = percentUnescape(pair.substr(0, eq), true);
    // A pair without "=" becomes the whole text as name, with an empty value.
    auto value = percentUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A bad escape in either part drops only this pair.
    if (!name || !value) continue;
    values[std::move(*name)].push_back(std::move(*value));
  }
  return values;
}

}  // namespace quorbel
