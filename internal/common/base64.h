#pragma once
// Base64, standard alphabet, padded.

#include <string>
#include <string_view>

#include "common/result.h"

namespace quorbel {

std::string base64Encode(std::string_view data);
void appendBase64(std::string& out, std::string_view data);
// Line breaks in text are ignored.
Result<std::string> base64Decode(std::string_view text);

}  // namespace quorbel
