// The listener's reading of a request: Beast's request parser configured as
// internal/webapi/http_session.cpp configures it, reading from a stream that
// hands out the bytes in reads of a size the input picks. Input:
//   byte 1: the size of each read (0: all at once)
//   byte 2: the body limit the route sets once the head is read: 0 the JSON
//           body limit (as for most routes), else that many KiB
//   rest:   the bytes the client sends, then end of stream
//
// Beast reports every malformed or oversized request as an error code; the
// listener reads on its I/O threads, where nothing may throw. So no input
// may make the parser throw, nor make it allocate beyond what it was given
// or allowed, nor break one of the libraries' assertions (but the one that
// boost::assertion_failed below lets pass).

// Before any Boost header: the assertions go to boost::assertion_failed.
#define BOOST_ENABLE_ASSERT_HANDLER

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/version.hpp>

#include "input.h"
#include "webapi/limits.h"

namespace {

// Beast 1.81's parse_chunk_header asserts n >= 5 when it comes back to a
// last chunk it has begun, as if a chunk's closing CRLF always came before
// it. When the last chunk is the first ("0\r\n", an empty body) and a read
// ends just after it, the next read may bring a single byte: n is 4, a
// valid state, and the code after the assertion is right for it (no end
// yet, so it asks for more). Release builds, the listener's, answer such a
// body as any other. Beast corrected the assertion after 1.81 (n >= 3 when
// no CRLF is expected); on any other version it is taken as it stands.
bool knownFalseAssertion(std::string_view expr, std::string_view file) {
  return BOOST_VERSION == 108100 && expr == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp");
}

[[noreturn]] void assertionBroken(const char* expr, const char* function, const char* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

}  // namespace

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  if (knownFalseAssertion(expr, file)) return;
  assertionBroken(expr, function, file, line);
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line) {
  std::fprintf(stderr, "%s\n", msg);
  assertionBroken(expr, function, file, line);
}

}  // namespace boost

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

uint64_t bodyLimit(uint8_t pick) {
  if (pick == 0) return quorbel::webapi::kMaxJSONBodyBytes;
  return uint64_t{pick} * 1024;
}

// What the listener does with a request, from its first byte to the
// message it hands to the handler.
void readRequest(beast::test::stream& client, uint64_t limit) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(quorbel::webapi::kMaxHeaderBytes);
  parser.body_limit(boost::none);
  beast::error_code ec;
  http::read_header(client, buffer, parser, ec);
  if (ec) return;

  auto& head = parser.get();
  std::string_view target(head.target().data(), head.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view method(head.method_string().data(), head.method_string().size());
  (void)path;
  (void)method;
  (void)head[http::field::expect];
  // A declared length over the limit is refused unread (413): the string
  // body would reserve it whole.
  if (auto declared = parser.content_length(); declared && *declared > limit) return;
  parser.body_limit(limit);
  if (!parser.is_done()) http::read(client, buffer, parser, ec);
  if (ec && ec != http::error::body_limit) return;

  auto msg = parser.release();
  std::string fields;
  for (const auto& f : msg) fields.append(f.name_string()).append(f.value());
  (void)msg.keep_alive();
  (void)msg.version();
  (void)(msg.method() == http::verb::head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  uint8_t readSize = in.byte();
  auto limit = bodyLimit(in.byte());
  try {
    boost::asio::io_context ioc;
    beast::test::stream client(ioc, in.rest());
    if (readSize > 0) client.read_size(readSize);
    client.close_remote();
    readRequest(client, limit);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the request parser threw: %s\n", e.what());
    std::abort();
  }
  return 0;
}
