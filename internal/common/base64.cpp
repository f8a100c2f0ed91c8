#include "common/base64.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/buffer.h"

namespace quorbel {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value, so three input bytes take
// two lookups instead of four.
struct PairTable {
  char pairs[4096][2];
  constexpr PairTable() : pairs() {
    for (int v = 0; v < 4096; ++v) {
      pairs[v][0] = kBase64Alphabet[v >> 6];
      pairs[v][1] = kBase64Alphabet[v & 63];
    }
  }
};
constexpr PairTable kBase64Pairs;

int8_t base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Six input bytes, read as one big-endian word, are four 12-bit values and
// eight output characters, written as one word.
inline size_t encodeWords(const unsigned char* p, size_t n, char* o) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 6, o += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w = __builtin_bswap64(w);
    uint16_t q[4];
    std::memcpy(&q[0], kBase64Pairs.pairs[w >> 52], 2);
    std::memcpy(&q[1], kBase64Pairs.pairs[(w >> 40) & 0xFFF], 2);
    std::memcpy(&q[2], kBase64Pairs.pairs[(w >> 28) & 0xFFF], 2);
    std::memcpy(&q[3], kBase64Pairs.pairs[(w >> 16) & 0xFFF], 2);
    std::memcpy(o, q, 8);
  }
  return i;
}

#if defined(__x86_64__)
// Twelve input bytes to sixteen characters in one SSSE3 register: each
// 3-byte group is spread over four bytes, the four 6-bit values moved to the
// low bits of their bytes by two multiplies, and each value turned into its
// character by adding the offset of its range (A-Z, a-z, 0-9, +, /), looked
// up by a byte shuffle.
__attribute__((target("ssse3"))) size_t encodeBlocks(const unsigned char* p, size_t n, char* o) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, o += 16) {
    __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), spread);
    __m128i hi = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    __m128i lo = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    __m128i values = _mm_or_si128(hi, lo);
    // 0..25 → 13, 26..51 → 0, 52..61 → 1..10, 62 → 11, 63 → 12
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range)));
  }
  return i;
}

const bool kHaveSSSE3 = __builtin_cpu_supports("ssse3");
#endif

// Writes the Base64 of [p, p + n) to o, which has room for all of it.
size_t encodeInto(const unsigned char* p, size_t n, char* o) {
  char* const begin = o;
  size_t i = 0;
#if defined(__x86_64__)
  if (kHaveSSSE3) i = encodeBlocks(p, n, o);
  o += i / 3 * 4;
#endif
  size_t words = encodeWords(p + i, n - i, o);
  i += words;
  o += words / 3 * 4;
  for (; i + 3 <= n; i += 3, o += 4) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, kBase64Pairs.pairs[v >> 12], 2);
    std::memcpy(o + 2, kBase64Pairs.pairs[v & 0xFFF], 2);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  return static_cast<size_t>(o - begin);
}

}  // namespace

void appendBase64(std::string& out, std::string_view data) {
  const size_t start = out.size(), size = start + (data.size() + 2) / 3 * 4;
  reserveLarge(out, size);
  // Written once, by the encoder: no zero fill before it.
  out.resize_and_overwrite(size, [&](char* buf, size_t) {
    return start + encodeInto(reinterpret_cast<const unsigned char*>(data.data()), data.size(), buf + start);
  });
}

std::string base64Encode(std::string_view data) {
  std::string out;
  appendBase64(out, data);
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // Line breaks are ignored, as most encoders wrap long output.
  std::string joined;
  std::string_view s = text;
  if (s.find_first_of("\r\n") != std::string_view::npos) {
    joined.reserve(s.size());
    for (char c : s)
      if (c != '\r' && c != '\n') joined.push_back(c);
    s = joined;
  }
  auto illegal = [](size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); };
  if (s.size() % 4 != 0) return illegal(s.size() / 4 * 4);
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = last && s[i + 3] == '=' ? (s[i + 2] == '=' ? 2 : 1) : 0;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (k >= 4 - static_cast<size_t>(pad)) {
        acc <<= 6;
        continue;
      }
      int8_t v = base64Value(static_cast<unsigned char>(s[i + k]));
      if (v < 0) return illegal(i + k);
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<char>(acc));
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string s = base64Encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace quorbel
