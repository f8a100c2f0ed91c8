/*
 * Draws n bytes from OpenSSL's RAND_bytes into a string and fails when the generator does not
 * report success; randomHex writes each of those bytes as two lower-case hex digits, high nibble
 * first, so 0xA7 becomes "a7".
 */
#include "common/random.h"

#include <openssl/rand.h>

namespace quorbel {

Result<std::string> randomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    return fail("random source failed");
  return bytes;
}

Result<std::string> randomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto bytes = randomBytes(n);
  if (!bytes) return wrap("generate name", bytes.error());
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : *bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace quorbel
