#pragma once
// Names nobody can guess, from the cryptographic source.

#include <cstddef>
#include <string>

#include "common/result.h"

namespace quorbel {

// n bytes from the cryptographic source.
Result<std::string> randomBytes(size_t n);

// n bytes from the cryptographic source as 2n lower-case hex digits.
Result<std::string> randomHex(size_t n);

}  // namespace quorbel
