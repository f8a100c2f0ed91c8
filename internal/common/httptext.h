#pragma once
// The text of HTTP header fields: names (tokens) and values.

#include <string>
#include <string_view>

namespace quorbel {

// A character allowed in header names and parameter names (tchar).
bool isTokenChar(char c);
// Non-empty and made of tchar only.
bool isToken(std::string_view s);
// No control characters but tab: nothing that could end a header line early
// or smuggle in another one.
bool validHeaderValue(std::string_view v);
// "content-type" → "Content-Type"; a name that is not a token stays as it is.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace quorbel
