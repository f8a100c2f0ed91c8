// The cookie jar's readers: Set-Cookie lines of a response, and the
// Netscape cookie file. Input:
//   byte 1: bit 0 set: the response came over https; bit 1 set: the rest
//           is a cookie file, else one Set-Cookie line per line
//   the rest: the lines or the file
//
// Whatever the input, the Cookie header holds no control character but a
// tab, the jar stays within its limits, and the file the jar writes reads
// back into a jar that writes the same file.

#include <string>
#include <string_view>
#include <vector>

#include "cookies/cookies.h"
#include "input.h"

namespace {

using quorbel::fuzz::require;
namespace cookies = quorbel::cookies;

quorbel::Time at(int64_t seconds) {
  quorbel::Time t;
  t.seconds = seconds;
  return t;
}

bool cleanHeader(std::string_view h) {
  for (unsigned char c : h)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

void checkRoundTrip(const cookies::Jar& jar, quorbel::Time now) {
  const std::string file = jar.writeNetscape(now);
  cookies::Jar back;
  auto report = back.readNetscape(file, now);
  require(report.has_value(), "a written cookie file reads back");
  require(report->skipped == 0, "a written cookie file has no unreadable line");
  require(back.writeNetscape(now) == file, "a cookie file read back writes the same file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::string url = (mode & 1) ? "https://www.example.co.uk/a/b/c?q" : "http://www.example.co.uk/a/b/c?q";
  const quorbel::Time now = at(1'800'000'000);
  cookies::Jar jar;
  if (mode & 2) {
    (void)jar.readNetscape(in.rest(), now);
  } else {
    std::vector<std::string> lines;
    while (!in.empty()) lines.emplace_back(in.line());
    auto stored = jar.store(url, lines, now);
    require(stored.size() <= lines.size(), "no more cookies stored than lines given");
  }
  require(jar.size() <= cookies::kMaxCookies, "the jar keeps its total limit");
  for (std::string_view to :
       {"https://www.example.co.uk/a/b/c", "http://example.co.uk/", "https://x.www.example.co.uk/"})
    require(cleanHeader(jar.header(to, now)), "the Cookie header holds no control character");
  checkRoundTrip(jar, now);
  return 0;
}
