#pragma once
// Base64: the standard alphabet, padded, and the URL-safe one.

#include <string>
#include <string_view>

#include "common/result.h"

namespace quorbel {

std::string base64Encode(std::string_view data);
void appendBase64(std::string& out, std::string_view data);
// The URL-safe alphabet without padding (RFC 4648 5, as JWS uses it).
std::string base64url(std::string_view data);
// Line breaks in text are ignored.
Result<std::string> base64Decode(std::string_view text);

}  // namespace quorbel
