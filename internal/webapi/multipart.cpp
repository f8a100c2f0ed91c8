#include "webapi/multipart.h"

#include "common/ascii.h"
#include "common/form.h"
#include "common/httptext.h"
#include "common/result.h"
#include "common/time.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace quorbel::webapi {

namespace {

constexpr size_t kMaxBoundary = 70;  // RFC 2046
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxHeaderLines = 100;
// The body limit bounds the content, but each part also costs a record of its
// own; this keeps a body of tiny parts from costing several times its size.
constexpr size_t kMaxParts = 10000;

constexpr char kMalformedHeader[] = "multipart: malformed part header";
constexpr char kNoFormData[] = "multipart: part without form-data Content-Disposition";

// The value of a header such as Content-Type or Content-Disposition, split
// into its leading type and the rest, which holds the parameters.
struct TypeAndParams {
  std::string_view type;
  std::string_view params;  // empty or starting with ';'
};

TypeAndParams splitType(std::string_view value) {
  size_t semi = value.find(';');
  if (semi == std::string_view::npos) return {trimHTTPSpace(value), {}};
  return {trimHTTPSpace(value.substr(0, semi)), value.substr(semi)};
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

// Reads a quoted string starting after its opening quote at s[i]; i ends past
// the closing quote. A backslash escapes only '"' and '\\': browsers on
// Windows have sent paths such as "C:\dir\a.txt" without escaping them.
std::optional<std::string> readQuoted(std::string_view s, size_t& i) {
  std::string out;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return out;
    if (c == '\\' && i < s.size() && (s[i] == '"' || s[i] == '\\')) c = s[i++];
    out.push_back(c);
  }
  return std::nullopt;
}

// Parses *( ";" name "=" value ). An unquoted value runs to the next ';' or
// white space rather than stopping at the first tspecial, because boundaries
// like ----=_Part_1 are often sent unquoted. A repeated name is refused: two
// readers could each pick a different one.
std::optional<std::vector<Param>> parseParams(std::string_view s) {
  std::vector<Param> out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && isHTTPSpace(s[i])) ++i;
  };
  while (true) {
    skipSpace();
    if (i == s.size()) return out;
    if (s[i++] != ';') return std::nullopt;
    skipSpace();
    if (i == s.size()) return out;  // a trailing ';' is harmless
    size_t start = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    if (i == start) return std::nullopt;
    Param p;
    p.name = toLowerASCII(s.substr(start, i - start));
    skipSpace();
    if (i == s.size() || s[i++] != '=') return std::nullopt;
    skipSpace();
    if (i < s.size() && s[i] == '"') {
      auto quoted = readQuoted(s, ++i);
      if (!quoted) return std::nullopt;
      p.value = std::move(*quoted);
    } else {
      start = i;
      while (i < s.size() && s[i] != ';' && s[i] != '"' && !isHTTPSpace(s[i])) ++i;
      if (i == start) return std::nullopt;
      p.value = s.substr(start, i - start);
    }
    if (std::ranges::find(out, p.name, &Param::name) != out.end()) return std::nullopt;
    out.push_back(std::move(p));
  }
}

const Param* findParam(const std::vector<Param>& params, std::string_view name) {
  auto it = std::ranges::find(params, name, &Param::name);
  return it == params.end() ? nullptr : &*it;
}

// filename*=UTF-8''%E2%82%AC.txt (RFC 8187). Another charset or a broken
// encoding yields nothing, so the plain filename applies, as RFC 8187 asks of
// recipients.
std::optional<std::string> decodeExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos || !equalFoldASCII(v.substr(0, q1), "utf-8")) return std::nullopt;
  return percentUnescape(v.substr(q2 + 1), false);
}

// Only the last path element of a client's file name may be used (RFC 7578
// 4.2); both separators count since the client may run on Windows. "." and
// ".." name directories, never a file to store.
std::string clientFileName(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

struct HeaderField {
  std::string_view name;
  std::string value;
};

// Splits a header block (lines each ending in LF, perhaps CRLF) into fields;
// a line starting with white space continues the field before it.
std::optional<std::vector<HeaderField>> splitFields(std::string_view block) {
  std::vector<HeaderField> fields;
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && isHTTPSpace(line.front())) {
      if (fields.empty()) return std::nullopt;
      fields.back().value.append(" ").append(trimHTTPSpace(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (!std::ranges::all_of(name, isTokenChar)) return std::nullopt;
    fields.push_back({name, std::string(trimHTTPSpace(line.substr(colon + 1)))});
  }
  return fields;
}

const std::string* findField(const std::vector<HeaderField>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (equalFoldASCII(f.name, name)) return &f.value;
  }
  return nullptr;
}

Result<MultipartPart> parsePartHeader(std::string_view block) {
  auto fields = splitFields(block);
  if (!fields) return fail(kMalformedHeader);
  const std::string* disposition = findField(*fields, "Content-Disposition");
  if (!disposition) return fail(kNoFormData);
  auto [type, rest] = splitType(*disposition);
  if (!equalFoldASCII(type, "form-data")) return fail(kNoFormData);
  auto params = parseParams(rest);
  if (!params) return fail(kMalformedHeader);
  const Param* name = findParam(*params, "name");
  if (!name) return fail("multipart: form-data part without name");

  MultipartPart part;
  part.name = name->value;
  const Param* filename = findParam(*params, "filename");
  const Param* extFilename = findParam(*params, "filename*");
  part.isFile = filename || extFilename;
  std::optional<std::string> decoded;
  if (extFilename) decoded = decodeExtValue(extFilename->value);
  if (decoded) {
    part.filename = clientFileName(*decoded);
  } else if (filename) {
    part.filename = clientFileName(filename->value);
  }
  if (const std::string* contentType = findField(*fields, "Content-Type")) {
    part.contentType = *contentType;
  }
  return part;
}

// What follows "--boundary" once it is found after a line break.
enum class After { NotDelimiter, NeedMore, Close, Padding, LF, CRLF };

After classifyAfter(std::string_view s) {
  if (s.empty()) return After::NeedMore;
  switch (s[0]) {
    case '-':
      if (s.size() < 2) return After::NeedMore;
      return s[1] == '-' ? After::Close : After::NotDelimiter;
    case ' ':
    case '\t': return After::Padding;
    case '\n': return After::LF;
    case '\r':
      if (s.size() < 2) return After::NeedMore;
      return s[1] == '\n' ? After::CRLF : After::NotDelimiter;
    default: return After::NotDelimiter;
  }
}

}  // namespace

Result<MultipartParser> MultipartParser::Create(std::string_view contentType, size_t maxBytes, PartSink* sink) {
  auto [type, rest] = splitType(contentType);
  if (!equalFoldASCII(type, "multipart/form-data")) {
    return fail("request Content-Type isn't multipart/form-data");
  }
  auto params = parseParams(rest);
  if (!params) return fail("malformed Content-Type param");
  const Param* boundary = findParam(*params, "boundary");
  if (!boundary) return fail("no multipart boundary param in Content-Type");
  // A line break inside the boundary could never be matched the way we
  // search for delimiters, and RFC 2046 allows 70 characters at most.
  const std::string& b = boundary->value;
  if (b.empty() || b.size() > kMaxBoundary || b.find_first_of("\r\n") != std::string::npos) {
    return fail("invalid multipart boundary in Content-Type");
  }
  return MultipartParser(b, maxBytes, sink);
}

// The carry starts as a virtual line break, so that a delimiter at the very
// start of the body is found the same way as one after a preamble line.
MultipartParser::MultipartParser(std::string_view boundary, size_t maxBytes, PartSink* sink)
    : delimiter_("\n--"), maxBytes_(maxBytes), carry_("\n"), sink_(sink) {
  delimiter_.append(boundary);
}

void MultipartParser::setError(std::string message) {
  error_ = std::move(message);
  carry_.clear();
  header_.clear();
}

Status MultipartParser::Feed(std::string_view chunk) {
  if (!error_.empty()) return fail(error_);
  if (chunk.size() > maxBytes_ - fed_) {
    setError("http: request body too large");
    return fail(error_);
  }
  fed_ += chunk.size();
  while (!chunk.empty()) {
    if (carry_.empty()) {
      Scan s = step(chunk);
      if (!error_.empty()) return fail(error_);
      chunk.remove_prefix(s.used);
      if (s.needMore) {
        carry_.assign(chunk);
        break;
      }
      continue;
    }
    // A possible delimiter began in an earlier chunk. Copy only as much of
    // this chunk as decides it, then go on in the chunk itself.
    size_t had = carry_.size();
    size_t take = std::min(chunk.size(), delimiter_.size() + 2 - had);
    carry_.append(chunk.substr(0, take));
    Scan s = step(carry_);
    if (!error_.empty()) return fail(error_);
    if (s.used >= had) {
      chunk.remove_prefix(s.used - had);
      carry_.clear();
      continue;
    }
    carry_.erase(0, s.used);
    if (take == chunk.size()) break;  // all of the chunk now waits in the carry
    carry_.resize(had - s.used);      // the copied bytes are read again from the chunk
  }
  return {};
}

Status MultipartParser::Finish() {
  if (!error_.empty()) return fail(error_);
  if (state_ != State::Epilogue) {
    setError("multipart: unexpected end of body");
    return fail(error_);
  }
  return {};
}

MultipartParser::Scan MultipartParser::step(std::string_view in) {
  switch (state_) {
    case State::Preamble:
    case State::Data: return scanForDelimiter(in);
    case State::Padding:
    case State::PaddingCR: return {stepPadding(in), false};
    case State::Headers: return {stepHeaders(in), false};
    case State::Epilogue: break;
  }
  return {in.size(), false};
}

// Jumps from line break to line break (the delimiter's first byte) with
// find, so content is copied once and looked at about once. That byte occurs
// nowhere else in the delimiter (a boundary holds no CR or LF), so a
// candidate that breaks off after k matching bytes cannot hide another one
// inside those k bytes, and the search resumes right there.
MultipartParser::Scan MultipartParser::scanForDelimiter(std::string_view in) {
  auto emit = [&](size_t end) {
    if (state_ != State::Data || end == 0) return;
    if (sink_)
      sink_->data(in.substr(0, end));
    else
      parts_.back().data.append(in.substr(0, end));
  };
  const std::string_view delimiter = delimiter_;
  size_t from = 0;
  while (true) {
    // Dense line breaks would otherwise cost one find call per byte.
    size_t p = from < in.size() && in[from] == delimiter[0] ? from : in.find(delimiter[0], from);
    if (p == std::string_view::npos) {
      emit(in.size());
      return {in.size(), false};
    }
    size_t avail = std::min(in.size() - p, delimiter.size());
    size_t k = 1;
    while (k < avail && in[p + k] == delimiter[k]) ++k;
    if (k < avail) {
      from = p + k;
      continue;
    }
    After after = avail < delimiter.size() ? After::NeedMore : classifyAfter(in.substr(p + avail));
    if (after == After::NotDelimiter) {
      from = p + k;
      continue;
    }
    emit(p);
    if (after == After::NeedMore) return {p, true};
    size_t used = p + delimiter.size();
    switch (after) {
      case After::Close: state_ = State::Epilogue; return {used + 2, false};
      case After::Padding: state_ = State::Padding; return {used + 1, false};
      case After::LF: endDelimiterLine(true); return {used + 1, false};
      default: endDelimiterLine(false); return {used + 2, false};
    }
  }
}

// Transport padding: spaces and tabs between a delimiter and its line break.
size_t MultipartParser::stepPadding(std::string_view in) {
  size_t i = 0;
  if (state_ == State::Padding) {
    while (i < in.size() && isHTTPSpace(in[i])) ++i;
    if (i == in.size()) return i;
    char c = in[i++];
    if (c == '\n') {
      endDelimiterLine(true);
      return i;
    }
    if (c != '\r') {
      setError("multipart: malformed delimiter line");
      return i;
    }
    state_ = State::PaddingCR;
    if (i == in.size()) return i;
  }
  if (in[i++] != '\n') {
    setError("multipart: malformed delimiter line");
    return i;
  }
  endDelimiterLine(false);
  return i;
}

// The first delimiter line tells whether this body ends its lines in CRLF or
// in LF alone; from then on only that line break introduces a delimiter, so
// a lone LF before "--boundary" in CRLF content stays content.
void MultipartParser::endDelimiterLine(bool lfOnly) {
  if (!lineEndKnown_) {
    lineEndKnown_ = true;
    if (!lfOnly) delimiter_.insert(0, 1, '\r');
  }
  state_ = State::Headers;
  header_.clear();
  headerLineStart_ = 0;
  headerLines_ = 0;
}

size_t MultipartParser::stepHeaders(std::string_view in) {
  size_t used = 0;
  while (used < in.size()) {
    size_t nl = in.find('\n', used);
    size_t end = nl == std::string_view::npos ? in.size() : nl + 1;
    if (header_.size() + (end - used) > kMaxHeaderBytes) {
      setError("multipart: part header too large");
      return end;
    }
    header_.append(in.substr(used, end - used));
    used = end;
    if (nl == std::string_view::npos) break;
    std::string_view line = std::string_view(header_).substr(headerLineStart_);
    if (line == "\n" || line == "\r\n") {
      startPart();
      return used;
    }
    if (++headerLines_ > kMaxHeaderLines) {
      setError("multipart: too many part header lines");
      return used;
    }
    headerLineStart_ = header_.size();
  }
  return used;
}

void MultipartParser::startPart() {
  if (parts_.size() == kMaxParts) {
    setError("multipart: too many parts");
    return;
  }
  auto part = parsePartHeader(std::string_view(header_).substr(0, headerLineStart_));
  if (!part) {
    setError(std::move(part.error().message));
    return;
  }
  parts_.push_back(std::move(*part));
  header_.clear();
  state_ = State::Data;
  if (sink_) sink_->begin(parts_.back());
}

}  // namespace quorbel::webapi
