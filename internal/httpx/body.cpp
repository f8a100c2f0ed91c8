/*
 * Builds the body of an HTTP request for each body mode as a BuiltBody: its length, a reader
 * stream and a content type. BodyStream joins text pieces and file pieces, each with an absolute
 * start offset, into one sequence. read walks the pieces in order, and seek jumps back to any
 * offset so that the body can be sent again. Multipart bodies interleave text with file pieces, so
 * file contents are read only while streaming, by offset with pread.
 */
#include "httpx/body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/ascii.h"
#include "common/form.h"
#include "common/fs.h"
#include "common/random.h"
#include "common/result.h"
#include "json/json.h"
#include "json/value.h"

namespace quorbel::httpx {

namespace {

struct RawType {
  std::string_view lang;
  std::string_view mediaType;
};
constexpr std::array<RawType, 5> kRawContentTypes{{
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"html", "text/html"},
    {"javascript", "application/javascript"},
    {"text", "text/plain"},
}};

// A language not in the table gives an empty type.
std::string_view rawContentType(std::string_view lang) {
  for (const auto& t : kRawContentTypes)
    if (t.lang == lang) return t.mediaType;
  return {};
}

BuiltBody textBody(std::string bytes, std::string contentType) {
  BuiltBody b;
  b.Length = static_cast<int64_t>(bytes.size());
  b.Reader = BodyStream::text(std::move(bytes));
  b.ContentType = std::move(contentType);
  return b;
}

Result<BuiltBody> buildRaw(const model::Body& body) {
  std::string_view type = rawContentType(body.RawLang);
  // An empty raw body has no reader and carries only the table's type, which is empty for an
  // unknown language.
  if (body.Raw.empty()) return BuiltBody{nullptr, 0, std::string(type)};
  return textBody(body.Raw, std::string(type.empty() ? "text/plain" : type));
}

Result<BuiltBody> buildURLEncoded(const model::Body& body) {
  FormValues values;
  if (body.URLEncoded)
    for (const auto& kv : *body.URLEncoded)
      if (kv.Enabled && !kv.Key.empty()) values[kv.Key].push_back(kv.Value);
  return textBody(encodeForm(values), "application/x-www-form-urlencoded");
}

// Only a regular file has a size that the stream will really yield: a FIFO,
// a device such as /dev/zero or a directory is refused, in the words these
// bodies have always used.
Result<RegularFile> openBodyFile(const std::string& path) {
  auto file = openRegularFile(path);
  // Only this exact message is reworded; every other failure passes through unchanged.
  if (!file && file.error().message == "read " + path + ": not a regular file")
    return fail(quote(path) + " is not a regular file");
  return file;
}

Result<BuiltBody> buildBinary(const model::Body& body) {
  const std::string& path = body.BinaryPath;
  if (path.empty()) return fail("binary body: no file selected");
  struct stat st {};
  // The stat runs first so that a missing path reports the stat error with its errno.
  if (::stat(path.c_str(), &st) != 0) return fail("binary body: " + pathErrorText("stat", path, errno));
  auto file = openBodyFile(path);
  if (!file) return wrap("binary body", file.error());
  BuiltBody b;
  b.Length = file->size;
  // release hands ownership of the descriptor to the stream.
  b.Reader = BodyStream::file(file->fd.release(), path, b.Length);
  b.ContentType = "application/octet-stream";
  return b;
}

// ---- GraphQL variables -------------------------------------------------------

// The byte after the value as this message has always shown it; unlike the
// JSON reader's own messages, an apostrophe is written '\x27'.
std::string describeByte(char c) {
  auto u = static_cast<unsigned char>(c);
  // Control bytes, DEL, bytes of 0x80 and above, and the apostrophe are shown as two lowercase hex
  // digits, so a newline is written '\x0a' and the letter a is written 'a'.
  if (u < 0x20 || u >= 0x7F || c == '\'') {
    std::string s = "'\\x";
    s.push_back("0123456789abcdef"[u >> 4]);
    s.push_back("0123456789abcdef"[u & 15]);
    s.push_back('\'');
    return s;
  }
  return std::string("'") + c + "'";
}

// One JSON value, nothing but white space after it, written back compactly.
Result<std::string> rewriteJSON(std::string_view text) {
  size_t i = 0;
  auto value = json::parseValue(text, &i);
  if (!value) return std::unexpected(value.error());
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  // parseValue leaves i just past the value, so for "{} x" the check stops at 'x'.
  if (i < text.size()) return fail("invalid character " + describeByte(text[i]) + " after top-level value");
  return json::writeSorted(*value, false);
}

// ---- multipart -------------------------------------------------------------------

void appendQuotedParam(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    // Only backslash and double quote are escaped, so a"b becomes "a\"b".
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void beginPart(std::string& out, const std::string& boundary, bool first) {
  // The CRLF before each later delimiter belongs to that delimiter, so a part's content ends
  // without one of its own.
  if (!first) out.append("\r\n");
  out.append("--").append(boundary).append("\r\n");
}

}  // namespace

// ---- the stream ----------------------------------------------------------------------

std::unique_ptr<BodyStream> BodyStream::text(std::string bytes) {
  auto s = std::make_unique<BodyStream>();
  s->length_ = static_cast<int64_t>(bytes.size());
  s->pieces_.push_back(Piece{0, s->length_, std::move(bytes), {}, {}});
  return s;
}

std::unique_ptr<BodyStream> BodyStream::file(int fd, std::string path, int64_t length) {
  auto s = std::make_unique<BodyStream>();
  s->appendFile(UniqueFd(fd), std::move(path), length);
  return s;
}

BodyStream::~BodyStream() = default;

BodyStream::Piece& BodyStream::textPiece() {
  // A file piece is never appended to; new text after one starts a new piece at the current total
  // length.
  if (pieces_.empty() || pieces_.back().fd.get() >= 0) pieces_.push_back(Piece{length_, 0, {}, {}, {}});
  return pieces_.back();
}

void BodyStream::appendText(std::string_view bytes) {
  Piece& p = textPiece();
  p.text.append(bytes);
  p.length += static_cast<int64_t>(bytes.size());
  // The piece length and the total length grow together, which keeps each later piece's start
  // offset correct.
  length_ += static_cast<int64_t>(bytes.size());
}

void BodyStream::appendFile(UniqueFd fd, std::string path, int64_t length) {
  // The piece starts at the current total length; length is the size the caller measured when it
  // opened the file.
  pieces_.push_back(Piece{length_, length, {}, std::move(fd), std::move(path)});
  length_ += length;
}

Result<size_t> BodyStream::readPiece(Piece& p, int64_t at, char* buf, size_t n) {
  // At most the bytes left in the piece are read.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), p.length - at));
  if (p.fd.get() < 0) {
    std::copy_n(p.text.data() + at, want, buf);
    return want;
  }
  while (true) {
    // pread reads at an absolute offset, so no file position needs restoring after seek, and it is
    // retried when a signal interrupts it.
    ssize_t got = ::pread(p.fd.get(), buf, want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(pathErrorText("read", p.path, errno));
    // A read may return fewer bytes than asked for, or 0 when the file ends early.
    return static_cast<size_t>(got);
  }
}

Result<size_t> BodyStream::read(char* buf, size_t n) {
  while (current_ < pieces_.size() && n > 0) {
    Piece& p = pieces_[current_];
    // Example: with pieces [0,10) of text and [10,110) of a file, pos_ 10 reads the file at offset
    // 0.
    const int64_t at = pos_ - p.start;
    // A position at or past the piece's end counts as an empty read and moves on to the next
    // piece.
    auto got = at < p.length ? readPiece(p, at, buf, n) : Result<size_t>(size_t{0});
    if (!got) return got;
    // A file that ended early ends its piece; the stream then comes out
    // short, which the client reports.
    if (*got == 0) {
      ++current_;
      if (current_ < pieces_.size()) pos_ = pieces_[current_].start;
      continue;
    }
    pos_ += static_cast<int64_t>(*got);
    // Each call reads from one piece only, so it can return fewer than n bytes; 0 means the end,
    // or that n was 0.
    return *got;
  }
  return size_t{0};
}

Status BodyStream::seek(int64_t offset) {
  if (offset < 0 || offset > length_) return fail("seek body: invalid offset");
  pos_ = offset;
  current_ = 0;
  while (current_ < pieces_.size() && offset >= pieces_[current_].start + pieces_[current_].length) ++current_;
  return {};
}

// ---- builders --------------------------------------------------------------------------

Result<BuiltBody> buildBody(const model::Body& body) {
  const std::string& mode = body.Mode;
  // An empty BuiltBody means the request has no body.
  if (mode.empty() || mode == "none") return BuiltBody{};
  if (mode == "raw") return buildRaw(body);
  if (mode == "form") return buildMultipart(body.Form);
  if (mode == "urlencoded") return buildURLEncoded(body);
  if (mode == "binary") return buildBinary(body);
  if (mode == "graphql") return buildGraphQL(body);
  return fail("unknown body mode " + quote(mode));
}

Result<BuiltBody> buildGraphQL(const model::Body& body) {
  std::string out = "{\"query\":";
  json::appendString(out, body.Raw);
  // Variables that are only white space are left out. Example: query "{ a }" with variables "
  // {\"b\":1} " gives {"query":"{ a }","variables":{"b":1}}.
  std::string_view vars = trimASCIISpace(body.GraphQLVariables);
  if (!vars.empty()) {
    auto rewritten = rewriteJSON(vars);
    if (!rewritten) return wrap("graphql variables are not valid JSON", rewritten.error());
    out.append(",\"variables\":").append(*rewritten);
  }
  out.push_back('}');
  return textBody(std::move(out), "application/json");
}

Result<BuiltBody> buildMultipart(const model::List<model::FormField>& form) {
  // A fresh random boundary for each body.
  auto boundary = randomHex(30);
  if (!boundary) return std::unexpected(boundary.error());
  auto stream = std::make_unique<BodyStream>();
  // Text is flushed into the stream before each file, which keeps the parts in order.
  std::string out;  // text not yet added to the stream
  bool first = true;
  if (form) {
    for (const auto& f : *form) {
      if (!f.Enabled || f.Key.empty()) continue;
      beginPart(out, *boundary, first);
      first = false;
      out.append("Content-Disposition: form-data; name=");
      appendQuotedParam(out, f.Key);
      if (f.Type != "file") {
        out.append("\r\n\r\n").append(f.Value);
        continue;
      }
      out.append("; filename=");
      // The header carries only the base name; the full path is kept for error messages.
      appendQuotedParam(out, baseName(f.Value));
      out.append("\r\nContent-Type: application/octet-stream\r\n\r\n");
      auto file = openBodyFile(f.Value);
      // Files already opened stay owned by the stream and are released with it on this return.
      if (!file) return wrap("form field " + quote(f.Key), file.error());
      stream->appendText(out);
      out.clear();
      stream->appendFile(std::move(file->fd), f.Value, file->size);
    }
  }
  // A form with no enabled fields still gets the closing delimiter.
  out.append("\r\n--").append(*boundary).append("--\r\n");
  stream->appendText(out);
  BuiltBody b;
  // The sum of all text lengths and of the file sizes measured at open.
  b.Length = stream->length();
  b.Reader = std::move(stream);
  b.ContentType = "multipart/form-data; boundary=" + *boundary;
  return b;
}

}  // namespace quorbel::httpx
