/*
 * Checks MultipartParser by feeding each body whole, one byte at a time and in random-sized
 * chunks, and requiring the same parts or the same error every way. parse drives the parser:
 * Create, then Feed for each piece, then Finish. It returns an Outcome holding either the parts
 * rendered by describe or the first error message. The case table covers boundary and header
 * parsing, filename cleanup, size and count limits and malformed input. Separate tests check that
 * between feeds the parser holds back only bytes that could start a delimiter, and that a failed
 * parser keeps reporting its first error.
 */
#include "webapi/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quorbel::webapi {
namespace {

using namespace std::string_literals;

// 64 << 20 is 67,108,864 bytes, the default maxBytes, so only cases that set their own limit can
// reach it.
constexpr size_t kLimit = 64 << 20;
// With boundary XyZ every delimiter line in the bodies below is "--XyZ" and the closing one is
// "--XyZ--".
constexpr char kType[] = "multipart/form-data; boundary=XyZ";

// One line per part, so a mismatch shows up as a readable diff.
std::string describe(const std::vector<MultipartPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // isFile is written as "file" or "field" so that a file part whose cleaned filename ends up
    // empty, as with "x/..", still differs from a text field.
    out += "name=" + p.name + " filename=" + p.filename + (p.isFile ? " file" : " field") + " type=" + p.contentType +
           " data=" + p.data + "\n";
  }
  return out;
}

// Comparing both fields separately lets a test report a wrong part list and a wrong message as
// distinct failures.
struct Outcome {
  std::string parts;  // described; empty when parsing failed
  std::string error;
};

// Feeds body in pieces of nextSize() bytes, then finishes.
template <class NextSize>
Outcome parse(std::string_view contentType, std::string_view body, size_t maxBytes, NextSize nextSize) {
  // Create checks the Content-Type before any body is seen, so the "not multipart", "no boundary"
  // and long-boundary cases fail here and never call Feed.
  auto parser = MultipartParser::Create(contentType, maxBytes);
  if (!parser) return {"", parser.error().message};
  while (!body.empty()) {
    // The last piece is clamped to what is left: if nextSize gives 24 and 5 bytes remain, 5 are
    // fed.
    size_t n = std::min(body.size(), nextSize());
    // The first failing Feed ends parsing: the rest of the body is not fed and Finish is not
    // called.
    if (auto st = parser->Feed(body.substr(0, n)); !st) return {"", st.error().message};
    body.remove_prefix(n);
  }
  // A body that stops before its closing delimiter passes every Feed and fails only here, as in
  // the "missing closing delimiter" case.
  if (auto st = parser->Finish(); !st) return {"", st.error().message};
  // Parts are rendered only after a successful Finish, so a failed Outcome always has empty parts.
  return {describe(parser->Parts()), ""};
}

Outcome parseWhole(std::string_view contentType, std::string_view body, size_t maxBytes = kLimit) {
  // The lambda captures parseWhole's own body by reference; parse shrinks only its copy, so this
  // always returns the full size and the body goes in one Feed.
  return parse(contentType, body, maxBytes, [&] { return body.size(); });
}

Outcome parseBytewise(std::string_view contentType, std::string_view body, size_t maxBytes = kLimit) {
  // One byte per Feed splits every delimiter and header line at every possible point.
  return parse(contentType, body, maxBytes, [] { return size_t{1}; });
}

// Content full of near-delimiters: each must stay content, wherever a chunk
// boundary falls.
const std::string kTrickyData =
    "\x00\xff\xfe\r\n\r--\r\n--XyQ a\n--XyZ\r\n \r\n--XyZX \r\n--XyZ-x \r\n--XyZ\rx --XyZ-- "
    "\r\n--Xy\r"s;

// The preamble holds "--XyZX", which is not a delimiter because a character follows the boundary.
// The second delimiter has space and tab padding, and the note part uses LF-only header lines. Its
// content is "\r\n" because the final "\r\n" belongs to the closing delimiter. The "--XyZ" lines
// after the close are epilogue and must be ignored.
const std::string kTrickyBody =
    "preamble\r\n--XyZX\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"t.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n" +
    kTrickyData +
    "\r\n--XyZ \t\r\n"
    "content-disposition: form-data; name=note\n"
    "\n"
    "\r\n"
    "\r\n--XyZ--epilogue\r\n--XyZ\r\n";

// When error is non-empty the parts list is not compared, and maxBytes defaults to kLimit unless a
// case sets it.
struct Case {
  const char* what;
  std::string contentType;
  std::string body;
  std::vector<MultipartPart> parts;
  std::string error = {};  // the expected failure, or empty
  size_t maxBytes = kLimit;
};

// Emits n lines of the form "X-Line: i\r\n". With the Content-Disposition line, headerLines(99)
// makes the 100 lines that are allowed, and headerLines(100) makes 101, which is refused.
std::string headerLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-Line: " + std::to_string(i) + "\r\n";
  return s;
}

// Builds n parts, each named f with content "v", then the closing delimiter. manyParts(10001)
// exceeds the 10000-part limit.
std::string manyParts(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "--XyZ\r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n";
  return s + "--XyZ--";
}

std::vector<Case> cases() {
  // simple is reused by the limit cases: maxBytes equal to its size passes, and one byte less
  // fails.
  const std::string simple = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--XyZ--";
  return {
      {"two files in order",
       kType,
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
       "Content-Type: text/plain\r\n"
       "\r\n"
       "alpha\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n"
       "\r\n"
       "beta\r\n"
       "--XyZ--\r\n",
       {{"file", "a.txt", true, "text/plain", "alpha"}, {"file", "b.bin", true, "", "beta"}}},
      {"text field, then a file",
       kType,
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"note\"\r\n"
       "\r\n"
       "two\r\nlines\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"c.json\"\r\n"
       "Content-Type: application/json\r\n"
       "\r\n"
       "{}\r\n"
       "--XyZ--",
       {{"note", "", false, "", "two\r\nlines"}, {"file", "c.json", true, "application/json", "{}"}}},
      {"quoted boundary, type and parameter names in any case",
       "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"",
       "--a b:c\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--a b:c--",
       {{"x", "", false, "", "1"}}},
      {"unquoted boundary with tspecials",
       "multipart/form-data;boundary=----=_Part_7",
       "------=_Part_7\r\nCONTENT-DISPOSITION: Form-Data; NAME=x\r\n\r\n1\r\n------=_Part_7--",
       {{"x", "", false, "", "1"}}},
      {"LF-only lines",
       kType,
       "--XyZ\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\n"
       "\n"
       "one\ntwo\r\n"
       "--XyZ\n"
       "Content-Disposition: form-data; name=\"n\"\n"
       "\n"
       "v\n"
       "--XyZ--\n",
       {{"file", "a.txt", true, "", "one\ntwo\r"}, {"n", "", false, "", "v"}}},
      {"preamble, padding, folded header and epilogue",
       kType,
       "preamble --XyZ\r\n--XyZ-\r\n--XyZ \t \r\n"
       "Content-Disposition: form-data;\r\n"
       "\tname=\"p\"\r\n"
       "\r\n"
       "data\r\n"
       "--XyZ--  the end\r\n--XyZ\r\nnot a part",
       {{"p", "", false, "", "data"}}},
      {"directory parts of file names dropped",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=file; filename=\"../../etc/passwd\"\r\n"
       "\r\n1\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=file; filename=\"a\\b.txt\"\r\n"
       "\r\n2\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=file; filename=\"C:\\\\dir\\\\d.txt\"\r\n"
       "\r\n3\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=file; filename=\"x/..\"\r\n"
       "\r\n4\r\n"
       "--XyZ--",
       {{"file", "passwd", true, "", "1"},
        {"file", "b.txt", true, "", "2"},
        {"file", "d.txt", true, "", "3"},
        {"file", "", true, "", "4"}}},
      {"quoted-string escapes",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"say \\\"hi\\\"\"; "
       "filename=\"semi;colon.txt\"\r\n\r\n1\r\n--XyZ--",
       {{"say \"hi\"", "semi;colon.txt", true, "", "1"}}},
      {"filename* wins over filename, unless its charset is unknown",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=file; filename=\"rates.txt\"; "
       "filename*=UTF-8''..%2F%E2%82%AC%20rates.txt\r\n\r\n1\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=file; filename=\"plain.txt\"; "
       "filename*=ISO-8859-1''%A3.txt\r\n\r\n2\r\n"
       "--XyZ--",
       {{"file", "\xE2\x82\xAC rates.txt", true, "", "1"}, {"file", "plain.txt", true, "", "2"}}},
      {"binary content with boundary look-alikes",
       kType,
       kTrickyBody,
       {{"file", "t.bin", true, "application/octet-stream", kTrickyData}, {"note", "", false, "", "\r\n"}}},
      {"empty file",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=file; filename=\"e\"\r\n\r\n\r\n--XyZ--",
       {{"file", "e", true, "", ""}}},
      {"no parts at all", kType, "--XyZ--", {}},
      {"body of exactly maxBytes", kType, simple, {{"a", "", false, "", "value"}}, "", simple.size()},
      {"100 header lines",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n" + headerLines(99) + "\r\n\r\n--XyZ--",
       {{"a", "", false, "", ""}}},

      {"over maxBytes by one byte", kType, simple, {}, "http: request body too large", simple.size() - 1},
      {"not multipart", "application/json; boundary=XyZ", simple, {}, "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data; charset=utf-8", simple, {}, "no multipart boundary param in Content-Type"},
      {"boundary over 70 characters",
       "multipart/form-data; boundary=" + std::string(71, 'b'),
       simple,
       {},
       "invalid multipart boundary in Content-Type"},
      {"empty body", kType, "", {}, "multipart: unexpected end of body"},
      {"missing closing delimiter",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue\r\n",
       {},
       "multipart: unexpected end of body"},
      {"body ends inside a part header",
       kType,
       "--XyZ\r\nContent-Disposition: form",
       {},
       "multipart: unexpected end of body"},
      {"header line without colon",
       kType,
       "--XyZ\r\nContent-Disposition form-data; name=a\r\n\r\nv\r\n--XyZ--",
       {},
       "multipart: malformed part header"},
      {"name given twice",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nv\r\n--XyZ--",
       {},
       "multipart: malformed part header"},
      {"no Content-Disposition",
       kType,
       "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--",
       {},
       "multipart: part without form-data Content-Disposition"},
      {"no name",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; filename=x\r\n\r\nv\r\n--XyZ--",
       {},
       "multipart: form-data part without name"},
      {"padding followed by text",
       kType,
       "--XyZ  x\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--",
       {},
       "multipart: malformed delimiter line"},
      {"header block over 16 KiB",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(16 << 10, 'p') +
           "\r\n\r\nv\r\n--XyZ--",
       {},
       "multipart: part header too large"},
      {"101 header lines",
       kType,
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n" + headerLines(100) + "\r\n\r\n--XyZ--",
       {},
       "multipart: too many part header lines"},
      {"more than 10000 parts", kType, manyParts(10001), {}, "multipart: too many parts"},
  };
}

TEST(MultipartParser, Bodies) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // An expected failure wants empty parts, which matches parse's rule that a failed Outcome
    // carries no rendering.
    Outcome want{c.error.empty() ? describe(c.parts) : "", c.error};
    // Each case is run both whole and bytewise, and the results must agree exactly on both error
    // and parts.
    Outcome whole = parseWhole(c.contentType, c.body, c.maxBytes);
    EXPECT_EQ(whole.error, want.error);
    EXPECT_EQ(whole.parts, want.parts);
    Outcome bytewise = parseBytewise(c.contentType, c.body, c.maxBytes);
    EXPECT_EQ(bytewise.error, want.error);
    EXPECT_EQ(bytewise.parts, want.parts);
  }
}

// The whole parse must succeed first, or comparing chunked results against it would prove nothing.
TEST(MultipartParser, AnyChunkingGivesTheSameParts) {
  Outcome whole = parseWhole(kType, kTrickyBody);
  ASSERT_EQ(whole.error, "");
  EXPECT_EQ(parseBytewise(kType, kTrickyBody).parts, whole.parts);
  // Fixed seeds 1 to 50 make every chunking reproducible, and SCOPED_TRACE names the seed that
  // fails.
  for (unsigned seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> size(1, 24);  // around one delimiter's length
    Outcome chunked = parse(kType, kTrickyBody, kLimit, [&] { return size(rng); });
    EXPECT_EQ(chunked.error, "");
    EXPECT_EQ(chunked.parts, whole.parts);
  }
}

// Content reaches the part as it arrives; only what may start a delimiter
// waits for the next chunk.
TEST(MultipartParser, HoldsBackOnlyAPossibleDelimiter) {
  auto parser = MultipartParser::Create(kType, kLimit);
  ASSERT_TRUE(parser);
  // "hello" is delivered at once, while "\r\n--Xy" is held back because it could still become a
  // delimiter.
  ASSERT_TRUE(parser->Feed("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nhello\r\n--Xy"));
  ASSERT_EQ(parser->Parts().size(), 1u);
  EXPECT_EQ(parser->Parts()[0].data, "hello");
  // "\r\n--XyZ" is still a possible delimiter, since padding, CRLF or "--" could follow, so the
  // content stays "hello".
  ASSERT_TRUE(parser->Feed("Z"));
  EXPECT_EQ(parser->Parts()[0].data, "hello");
  // "!" cannot follow a delimiter, so the held bytes and "!" are released as content:
  // "hello\r\n--XyZ!".
  ASSERT_TRUE(parser->Feed("!"));
  EXPECT_EQ(parser->Parts()[0].data, "hello\r\n--XyZ!");
  ASSERT_TRUE(parser->Feed("\r\n--XyZ--"));
  // Finish after the closing delimiter succeeds and adds nothing to the content.
  EXPECT_TRUE(parser->Finish());
  EXPECT_EQ(parser->Parts()[0].data, "hello\r\n--XyZ!");
}

// A header line without a colon fails the first Feed. A later Feed of well-formed bytes and then
// Finish must both return that same first error.
TEST(MultipartParser, StaysFailed) {
  const std::string want = "multipart: malformed part header";
  auto parser = MultipartParser::Create(kType, kLimit);
  ASSERT_TRUE(parser);
  auto st = parser->Feed("--XyZ\r\nbroken\r\n\r\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, want);
  st = parser->Feed("v\r\n--XyZ--");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, want);
  st = parser->Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, want);
}

}  // namespace
}  // namespace quorbel::webapi
