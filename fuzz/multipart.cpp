// The multipart/form-data parser of uploads, fed the body in the chunks the
// input names. Input:
//   line 1: the request's Content-Type
//   line 2: the body limit, then chunk sizes, in decimal, separated by
//           spaces; the sizes repeat until the body is used up (none: one
//           chunk)
//   rest:   the body
//
// How the network cuts a body must not change what is read from it: every
// chunking gives the outcome of the body fed whole.

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "input.h"
#include "webapi/multipart.h"

namespace {

using quorbel::fuzz::require;
using quorbel::webapi::MultipartParser;
using quorbel::webapi::MultipartPart;

// Sizes above this are read as it: a chunk larger than any body we fuzz.
constexpr size_t kMaxNumber = 1 << 20;

std::vector<size_t> numbers(std::string_view text) {
  std::vector<size_t> out;
  while (!text.empty()) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc::result_out_of_range) n = kMaxNumber;
    if (ec != std::errc::invalid_argument) out.push_back(std::min(n, kMaxNumber));
    size_t used = static_cast<size_t>(end - text.data());
    text.remove_prefix(used == 0 ? 1 : used);
  }
  return out;
}

struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<MultipartPart> parts;
};

bool sameParts(const std::vector<MultipartPart>& a, const std::vector<MultipartPart>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].filename != b[i].filename || a[i].isFile != b[i].isFile ||
        a[i].contentType != b[i].contentType || a[i].data != b[i].data)
      return false;
  }
  return true;
}

Outcome parse(MultipartParser parser, std::string_view body, const std::vector<size_t>& sizes) {
  Outcome out;
  for (size_t i = 0; !body.empty(); ++i) {
    size_t n = sizes.empty() || sizes[i % sizes.size()] == 0 ? body.size() : sizes[i % sizes.size()];
    auto st = parser.Feed(body.substr(0, n));
    body.remove_prefix(std::min(n, body.size()));
    if (!st) {
      out.error = st.error().message;
      return out;
    }
  }
  if (auto st = parser.Finish(); !st) {
    out.error = st.error().message;
    return out;
  }
  out.ok = true;
  out.parts = std::move(parser.Parts());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  std::string_view contentType = in.line();
  std::vector<size_t> sizes = numbers(in.line());
  std::string_view body = in.rest();
  size_t maxBytes = sizes.empty() ? kMaxNumber : sizes.front();
  if (!sizes.empty()) sizes.erase(sizes.begin());

  auto parser = MultipartParser::Create(contentType, maxBytes);
  if (!parser) return 0;
  Outcome whole = parse(*parser, body, {});
  Outcome chunked = parse(*parser, body, sizes);
  require(whole.ok == chunked.ok, "chunking changes whether the body reads");
  // Over the limit, a chunk may show a malformed line before the limit is
  // crossed: either error is right.
  if (body.size() <= maxBytes && whole.error != chunked.error) {
    std::fprintf(stderr, "whole: \"%s\"\nchunked: \"%s\"\n", whole.error.c_str(), chunked.error.c_str());
    require(false, "chunking changes the error");
  }
  require(sameParts(whole.parts, chunked.parts), "chunking changes the parts");
  return 0;
}
