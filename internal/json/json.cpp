/*
 * Writes and reads JSON text. appendString and appendNumber produce string and number text. Writer
 * keeps a stack of open containers, each with an empty flag, to place commas and indentation; a
 * pending key suppresses the comma before the value after it. Reader is a cursor over the text
 * whose first_ stack tracks open containers: beginObject/nextKey and beginArray/nextElement work
 * in pairs, nesting is capped at kMaxNesting, and strings go through decodeString. findField,
 * typeError, parseInt and parseFloat serve the generic decoder built on Reader.
 */
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.h"
#include "common/buffer.h"
#include "common/utf8.h"

namespace quorbel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for bytes that the string writer cannot copy as they are.
constexpr bool needsCare(unsigned char c) {
  // All bytes from 0x80 up count here, so any non-ASCII text goes through UTF-8 checking instead
  // of being copied blindly.
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

// Length of the prefix of [p, end) that needs no escape, looking at no more
// than max bytes. Sixteen bytes at a time where SSE2 is there.
inline size_t cleanPrefix(const char* p, const char* end, size_t max) {
  const char* start = p;
  // stop limits the scan to max bytes or the end, whichever comes first.
  const char* stop = end - p > static_cast<ptrdiff_t>(max) ? p + max : end;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  // Only whole 16-byte blocks are loaded; the remaining tail goes to the byte loop below.
  while (stop - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes from 0x80 up count as negative, so they are caught
    // together with the control characters.
    __m128i bad = _mm_or_si128(
        _mm_cmplt_epi8(v, space),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_cmpeq_epi8(v, amp))));
    int mask = _mm_movemask_epi8(bad);
    if (mask != 0)
      return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  while (p < stop && !needsCare(static_cast<unsigned char>(*p))) ++p;
  return static_cast<size_t>(p - start);
}

void appendUnicodeEscape(std::string& out, unsigned cp) {
  // Writes exactly four hex digits, so it is used only for code points up to 0xFFFF: controls, < >
  // & and U+2028/U+2029.
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
  out.append(buf, 6);
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only for a value outside the listed kinds.
  return "value";
}

std::string describeChar(char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  unsigned char u = static_cast<unsigned char>(c);
  // Unprintable bytes are shown in hex, so 0x7F prints as '\x7f'.
  if (u < 0x20 || u >= 0x7F) {
    std::string s = "'\\x";
    s.push_back(kHex[u >> 4]);
    s.push_back(kHex[u & 15]);
    s.push_back('\'');
    return s;
  }
  return std::string("'") + c + "'";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string fieldText(std::string_view field) {
  // An empty field name means a top-level or nested unnamed value.
  return field.empty() ? std::string("value") : "field " + std::string(field);
}

}  // namespace

// ---- writer ------------------------------------------------------------------

void appendString(std::string& out, std::string_view s) {
  // Room for the text and what usually follows it, so that a large body
  // is not copied again by the growth of the rest of the document.
  if (out.capacity() - out.size() < s.size() + 2) reserveLarge(out, out.size() + s.size() + s.size() / 8 + 4096);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // Runs that need no escape are copied whole, in pieces small enough to
    // be copied while the scan has them in cache.
    size_t run = cleanPrefix(p, end, 32768);
    if (run > 0) {
      out.append(p, run);
      p += run;
      continue;
    }

    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      Rune r = decodeRune(std::string_view(p, static_cast<size_t>(end - p)));
      if (r.cp < 0)
        out.append("\\ufffd");
      else if (r.cp == 0x2028 || r.cp == 0x2029)
        appendUnicodeEscape(out, static_cast<unsigned>(r.cp));
      else
        out.append(p, r.len);
      p += r.len;
      continue;
    }
    // Every other case here is a single ASCII byte.
    ++p;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: appendUnicodeEscape(out, c); break;  // other controls, < > &
    }
  }
  out.push_back('"');
}

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero never uses exponent form, so 1e-7 is written "1e-7" while 0.5 is written "0.5". to_chars
  // without a precision gives the shortest text that reads back to d.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "1e-07" is written "1e-7".
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void Writer::newline() {
  out_.push_back('\n');
  // Indents two spaces for each open container.
  out_.append(2 * stack_.size(), ' ');
}

void Writer::beforeValue() {
  // key() has already placed the comma and the newline, so a value right after a key adds neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value gets no separator.
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (pretty_) newline();
}

void Writer::key(std::string_view k) {
  // Requires an open container; the comma and newline are placed here rather than before the
  // value.
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (pretty_) newline();
  appendString(out_, k);
  out_.append(pretty_ ? ": " : ":");
  afterKey_ = true;
}

void Writer::integer(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::open(char c, bool object) {
  beforeValue();
  out_.push_back(c);
  // A new level starts empty, so its first member gets no comma.
  stack_.push_back({object, true});
}

void Writer::close(char c) {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // The level is popped before the newline, so the closing bracket is indented one level less; an
  // empty container closes on the same line, as "{}".
  if (pretty_ && !empty) newline();
  out_.push_back(c);
}

// ---- reader ------------------------------------------------------------------

StringEnd decodeString(std::string_view s, size_t& pos, std::string& out) {
  const char* base = s.data();
  const size_t n = s.size();
  while (true) {
    size_t run = pos;
    // Plain ASCII is copied in runs, without being checked byte by byte.
    while (pos < n) {
      unsigned char c = static_cast<unsigned char>(base[pos]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos;
    }
    if (pos > run) out.append(base + run, pos - run);
    if (pos >= n) return StringEnd::Eof;
    unsigned char c = static_cast<unsigned char>(base[pos]);
    if (c == '"') {
      ++pos;
      return StringEnd::Closed;
    }
    // pos stays on the control byte, so the error names it.
    if (c < 0x20) return StringEnd::Control;
    if (c >= 0x80) {
      Rune r = decodeRune(s.substr(pos));
      // An invalid sequence is replaced by U+FFFD written in UTF-8, and pos advances by the
      // decoded length.
      if (r.cp < 0)
        out.append("\xEF\xBF\xBD");
      else
        out.append(base + pos, r.len);
      pos += r.len;
      continue;
    }
    // Backslash escape.
    ++pos;
    // A backslash at the end of the text is reported as EOF.
    if (pos >= n) return StringEnd::Eof;
    char e = base[pos++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](int32_t& v) -> StringEnd {
          v = 0;
          // Reads four hex digits, moving pos past each one; the first non-hex byte gives BadHex.
          for (int i = 0; i < 4; ++i, ++pos) {
            if (pos >= n) return StringEnd::Eof;
            int h = hexDigitValue(base[pos]);
            if (h < 0) return StringEnd::BadHex;
            v = v * 16 + h;
          }
          return StringEnd::Closed;
        };
        int32_t cp;
        if (auto st = hex4(cp); st != StringEnd::Closed) return st;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate counts only with a low one right after it.
          if (pos + 1 < n && base[pos] == '\\' && base[pos + 1] == 'u') {
            size_t save = pos;
            pos += 2;
            int32_t lo;
            if (auto st = hex4(lo); st != StringEnd::Closed) return st;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // The second escape is no low surrogate, so pos goes back to its backslash and the
              // next loop decodes it on its own.
              pos = save;
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A lone low surrogate becomes U+FFFD.
          cp = 0xFFFD;
        }
        appendRune(out, cp);
        break;
      }
      // pos goes back onto the bad escape letter so that the caller's error names it.
      default: --pos; return StringEnd::BadEscape;
    }
  }
}

void Reader::skipSpace() {
  while (pos_ < s_.size() && isJSONSpace(s_[pos_])) ++pos_;
}

std::unexpected<Error> Reader::eof() { return fail("unexpected EOF"); }

std::unexpected<Error> Reader::tooDeep() {
  std::string_view before = s_.substr(0, pos_);
  size_t lastBreak = before.rfind('\n');
  size_t column = lastBreak == std::string_view::npos ? pos_ + 1 : pos_ - lastBreak;
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  return fail("json: nesting deeper than " + std::to_string(kMaxNesting) + " at line " + std::to_string(line) +
              ", column " + std::to_string(column));
}

std::unexpected<Error> Reader::syntax(std::string_view context) {
  // At the end of the text the error is "unexpected EOF" rather than a character.
  if (pos_ >= s_.size()) return eof();
  std::string m = "invalid character " + describeChar(s_[pos_]) + " ";
  m.append(context);
  return fail(std::move(m));
}

Status Reader::expectValue() {
  skipSpace();
  // Empty or all-blank text gives "EOF", while a value cut short gives "unexpected EOF" elsewhere.
  if (pos_ >= s_.size()) return fail("EOF");
  return {};
}

Result<Kind> Reader::peek() {
  skipSpace();
  if (pos_ >= s_.size()) return eof();
  // Only the first byte decides the kind, and nothing is consumed; whether a literal or number is
  // valid is checked when it is read.
  switch (s_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (s_[pos_] == '-' || isDigit(s_[pos_])) return Kind::Number;
      return syntax("looking for beginning of value");
  }
}

Status Reader::readLiteral(std::string_view word) {
  // pos_ advances over the matching prefix, so an error points at the first wrong byte: "nulx"
  // gives invalid character 'x' in literal null (expecting 'l').
  for (size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (pos_ >= s_.size()) return eof();
    if (s_[pos_] != word[i]) {
      std::string ctx = "in literal " + std::string(word) + " (expecting '" + word[i] + "')";
      return syntax(ctx);
    }
  }
  return {};
}

Status Reader::readNull() {
  skipSpace();
  return readLiteral("null");
}

Result<bool> Reader::readBool() {
  skipSpace();
  if (pos_ < s_.size() && s_[pos_] == 't') {
    if (auto st = readLiteral("true"); !st) return std::unexpected(st.error());
    return true;
  }
  // Anything that does not start with 't' is read as "false" and fails there if it is not.
  if (auto st = readLiteral("false"); !st) return std::unexpected(st.error());
  return false;
}

Result<std::string_view> Reader::readNumber() {
  skipSpace();
  size_t start = pos_;
  auto digits = [&]() -> Status {
    if (pos_ >= s_.size()) return eof();
    if (!isDigit(s_[pos_])) return syntax("in numeric literal");
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    return {};
  };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (pos_ >= s_.size()) return eof();
  // A leading "0" takes no more digits, so "012" returns "0" and leaves "12" for the caller.
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (auto st = digits(); !st) {
    return std::unexpected(st.error());
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (auto st = digits(); !st) return std::unexpected(st.error());
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (auto st = digits(); !st) return std::unexpected(st.error());
  }
  // The result is a view into the text and lives only as long as the text does.
  return s_.substr(start, pos_ - start);
}

Result<std::string> Reader::readString() {
  skipSpace();
  if (pos_ >= s_.size()) return eof();
  if (s_[pos_] != '"') return syntax("looking for beginning of value");
  ++pos_;
  std::string out;
  switch (decodeString(s_, pos_, out)) {
    case StringEnd::Closed: return out;
    case StringEnd::Eof: return eof();
    case StringEnd::Control: return syntax("in string literal");
    case StringEnd::BadEscape: return syntax("in string escape code");
    case StringEnd::BadHex: return syntax("in \\u hexadecimal character escape");
  }
  // Reached only for a value outside the listed kinds.
  return out;
}

Status Reader::beginObject() {
  skipSpace();
  if (pos_ >= s_.size()) return eof();
  if (s_[pos_] != '{') return syntax("looking for beginning of value");
  // Depth is checked before the "{" is consumed, so the error's position is the bracket itself.
  if (first_.size() >= kMaxNesting) return tooDeep();
  ++pos_;
  first_.push_back(true);
  return {};
}

Result<bool> Reader::nextKey(std::string& key) {
  skipSpace();
  if (pos_ >= s_.size()) return eof();
  // The first member may close at once with "}"; a later one needs "," before the key, so
  // "{\"a\":1,}" fails at "}".
  if (first_.back()) {
    if (s_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      return false;
    }
    if (s_[pos_] != '"') return syntax("looking for beginning of object key string");
  } else {
    if (s_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      return false;
    }
    if (s_[pos_] != ',') return syntax("after object key:value pair");
    ++pos_;
    skipSpace();
    if (pos_ >= s_.size()) return eof();
    if (s_[pos_] != '"') return syntax("looking for beginning of object key string");
  }
  auto k = readString();
  if (!k) return std::unexpected(k.error());
  key = std::move(*k);
  skipSpace();
  if (pos_ >= s_.size()) return eof();
  if (s_[pos_] != ':') return syntax("after object key");
  ++pos_;
  // After the first key, later calls expect a comma.
  first_.back() = false;
  return true;
}

Status Reader::beginArray() {
  skipSpace();
  if (pos_ >= s_.size()) return eof();
  if (s_[pos_] != '[') return syntax("looking for beginning of value");
  if (first_.size() >= kMaxNesting) return tooDeep();
  ++pos_;
  first_.push_back(true);
  return {};
}

Result<bool> Reader::nextElement() {
  skipSpace();
  if (pos_ >= s_.size()) return eof();
  // "]" is checked first, so "[]" closes with no element. The first element needs no comma and
  // nothing is consumed before it.
  if (s_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (s_[pos_] != ',') return syntax("after array element");
  ++pos_;
  return true;
}

// Recursion depth is bounded, because beginArray and beginObject refuse to go past kMaxNesting.
Status Reader::skipValue() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null: return readNull();
    case Kind::Bool: {
      auto b = readBool();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case Kind::Number: {
      auto n = readNumber();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case Kind::String: {
      auto s = readString();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case Kind::Array: {
      if (auto st = beginArray(); !st) return st;
      while (true) {
        auto more = nextElement();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto st = skipValue(); !st) return st;
      }
    }
    case Kind::Object: {
      if (auto st = beginObject(); !st) return st;
      std::string key;
      while (true) {
        auto more = nextKey(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto st = skipValue(); !st) return st;
      }
    }
  }
  return {};
}

// ---- decoding helpers ------------------------------------------------------------

size_t findField(const std::string_view* keys, size_t n, std::string_view key) {
  // Exact matches are searched for first, so with keys {"ID", "id"} the key "id" selects index 1
  // rather than 0.
  for (size_t i = 0; i < n; ++i)
    if (keys[i] == key) return i;
  for (size_t i = 0; i < n; ++i)
    if (equalFoldASCII(keys[i], key)) return i;
  return n;
}

std::unexpected<Error> typeError(Kind got, std::string_view field, std::string_view want) {
  return fail("json: cannot unmarshal " + std::string(kindName(got)) + " into " + fieldText(field) + " of type " +
              std::string(want));
}

Result<int64_t> parseInt(std::string_view literal, std::string_view field) {
  int64_t v = 0;
  // The whole literal must parse: "1.5" and "1e3" stop early and fail, and a value out of int64
  // range fails too.
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (r.ec != std::errc() || r.ptr != literal.data() + literal.size())
    return fail("json: cannot unmarshal number " + std::string(literal) + " into " + fieldText(field) +
                " of type int64");
  return v;
}

Result<double> parseFloat(std::string_view literal, std::string_view field) {
  double v = 0;
  // Accepts every literal form that readNumber returns; a value outside the range of double fails.
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (r.ec != std::errc() || r.ptr != literal.data() + literal.size())
    return fail("json: cannot unmarshal number " + std::string(literal) + " into " + fieldText(field) +
                " of type float64");
  return v;
}

}  // namespace quorbel::json
