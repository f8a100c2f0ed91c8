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

Result<BuiltBody> buildBinary(const model::Body& body) {
  const std::string& path = body.BinaryPath;
  if (path.empty()) return fail("binary body: no file selected");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("binary body: " + pathErrorText("stat", path, errno));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("binary body: " + pathErrorText("open", path, errno));
  // The size is taken from the file that is open, and only a regular file has
  // a size that the stream will really yield.
  if (::fstat(fd.get(), &st) != 0) return fail("binary body: " + pathErrorText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("binary body: " + quote(path) + " is not a regular file");
  BuiltBody b;
  b.Length = static_cast<int64_t>(st.st_size);
  b.Reader = BodyStream::file(fd.release(), path, b.Length);
  b.ContentType = "application/octet-stream";
  return b;
}

// ---- GraphQL variables -------------------------------------------------------

// The byte after the value as this message has always shown it; unlike the
// JSON reader's own messages, an apostrophe is written '\x27'.
std::string describeByte(char c) {
  auto u = static_cast<unsigned char>(c);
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
  if (i < text.size()) return fail("invalid character " + describeByte(text[i]) + " after top-level value");
  return json::writeSorted(*value, false);
}

// ---- multipart -------------------------------------------------------------------

void appendQuotedParam(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void beginPart(std::string& out, const std::string& boundary, bool first) {
  if (!first) out.append("\r\n");
  out.append("--").append(boundary).append("\r\n");
}

Status appendFile(std::string& out, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathErrorText("open", path, errno));
  if (int err = readAll(fd.get(), out); err != 0) return fail(pathErrorText("read", path, err));
  return {};
}

}  // namespace

// ---- the stream ----------------------------------------------------------------------

std::unique_ptr<BodyStream> BodyStream::text(std::string bytes) {
  std::unique_ptr<BodyStream> s(new BodyStream());
  s->length_ = static_cast<int64_t>(bytes.size());
  s->text_ = std::move(bytes);
  return s;
}

std::unique_ptr<BodyStream> BodyStream::file(int fd, std::string path, int64_t length) {
  std::unique_ptr<BodyStream> s(new BodyStream());
  s->fd_.reset(fd);
  s->path_ = std::move(path);
  s->length_ = length;
  return s;
}

BodyStream::~BodyStream() = default;

Result<size_t> BodyStream::read(char* buf, size_t n) {
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - pos_));
  if (want == 0) return size_t{0};
  if (fd_.get() < 0) {
    std::copy_n(text_.data() + pos_, want, buf);
    pos_ += static_cast<int64_t>(want);
    return want;
  }
  while (true) {
    ssize_t got = ::pread(fd_.get(), buf, want, pos_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(pathErrorText("read", path_, errno));
    pos_ += got;
    return static_cast<size_t>(got);
  }
}

Status BodyStream::seek(int64_t offset) {
  if (offset < 0 || offset > length_) return fail("seek " + path_ + ": invalid offset");
  pos_ = offset;
  return {};
}

// ---- builders --------------------------------------------------------------------------

Result<BuiltBody> buildBody(const model::Body& body) {
  const std::string& mode = body.Mode;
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
  auto boundary = randomHex(30);
  if (!boundary) return std::unexpected(boundary.error());
  std::string out;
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
      appendQuotedParam(out, baseName(f.Value));
      out.append("\r\nContent-Type: application/octet-stream\r\n\r\n");
      if (auto st = appendFile(out, f.Value); !st) return wrap("form field " + quote(f.Key), st.error());
    }
  }
  out.append("\r\n--").append(*boundary).append("--\r\n");
  return textBody(std::move(out), "multipart/form-data; boundary=" + *boundary);
}

}  // namespace quorbel::httpx
