/*
 * Turns GraphQL source text into tokens on demand. Each next() call skips ignored text, records
 * the line and column, and reads one punctuator, name, number or string from s_ at pos_. Every
 * reader shares pos_, line_ and column_, so bytes are consumed only through advance(), which
 * counts a UTF-8 sequence as one column, or newLine(), which resets the column. String tokens keep
 * their source text in raw and their decoded value in value; blockStringValue reindents a block
 * string's value.
 */
#include "graphql/lexer.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/utf8.h"

namespace quorbel::graphql {

namespace {

// ASCII only, so a byte of a multibyte UTF-8 character ends a name, and at the start of a token it
// is reported as an unexpected character.
bool isNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isNameContinue(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The value of a block string from its raw text between the quotes: common
// indentation removed, blank first and last lines dropped.
std::string blockStringValue(std::string_view raw) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The loop runs one past the end so the last line is pushed even without a terminator; a CRLF
  // pair is one break, so "a\r\nb" gives the lines a and b.
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i < raw.size() && raw[i] != '\n' && raw[i] != '\r') continue;
    lines.push_back(raw.substr(start, i - start));
    if (i + 1 < raw.size() && raw[i] == '\r' && raw[i + 1] == '\n') ++i;
    start = i + 1;
  }
  size_t common = std::string_view::npos;
  // The first line never counts towards the common indent, and neither do lines made only of
  // blanks; for "\n    a\n      b" the indents 4 and 6 give 4.
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t indent = 0;
    while (indent < lines[i].size() && isBlank(lines[i][indent])) ++indent;
    if (indent < lines[i].size() && indent < common) common = indent;
  }
  if (common != std::string_view::npos)
    for (size_t i = 1; i < lines.size(); ++i) lines[i].remove_prefix(std::min(common, lines[i].size()));
  auto blank = [](std::string_view l) {
    for (char c : l)
      if (!isBlank(c)) return false;
    return true;
  };
  // Blank lines are dropped only after the indent is stripped, so the example above yields "a\n
  // b".
  size_t first = 0, last = lines.size();
  while (first < last && blank(lines[first])) ++first;
  while (last > first && blank(lines[last - 1])) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

// At the end of the text this returns a token of kind End. The first byte picks the reader; a lone
// "." or a byte that starts no token is an error quoting the whole UTF-8 character.
std::expected<Token, Problem> Lexer::next() {
  skipIgnored();
  Token t;
  t.at = here();
  if (pos_ >= s_.size()) return t;
  size_t start = pos_;
  char c = s_[pos_];
  if (c == '.') {
    if (s_.substr(pos_, 3) != "...") return problem("unexpected character \".\"", t.at);
    advance(3);
    return punct(t, start);
  }
  if (std::string_view("!$&()[]{}:=@|").find(c) != std::string_view::npos) {
    advance(1);
    return punct(t, start);
  }
  if (isNameStart(c)) {
    while (pos_ < s_.size() && isNameContinue(s_[pos_])) advance(1);
    t.kind = Tok::Name;
    t.raw = s_.substr(start, pos_ - start);
    return t;
  }
  if (c == '-' || isDigit(c)) return number(t, start);
  // Three quotes start a block string; "" followed by anything else is an empty ordinary string.
  if (c == '"') return s_.substr(pos_, 3) == "\"\"\"" ? blockString(t) : string(t);
  return problem("unexpected character " + printString(character()), t.at);
}

std::unexpected<Problem> Lexer::problem(std::string message, Location at) {
  return std::unexpected(Problem{"syntax error: " + std::move(message), at});
}

// Takes the lead byte and at most three continuation bytes, so messages quote a whole character,
// not one byte of it.
std::string_view Lexer::character() const {
  size_t n = 1;
  while (pos_ + n < s_.size() && (static_cast<unsigned char>(s_[pos_ + n]) & 0xC0) == 0x80 && n < 4) ++n;
  return s_.substr(pos_, n);
}

// For the two bytes of é, column_ rises by one.
void Lexer::advance(size_t n) {
  for (size_t i = 0; i < n; ++i, ++pos_)
    if ((static_cast<unsigned char>(s_[pos_]) & 0xC0) != 0x80) ++column_;
}

// A CRLF pair is consumed as one terminator, so it raises line_ once.
void Lexer::newLine() {
  if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ++pos_;
  ++pos_;
  ++line_;
  column_ = 1;
}

void Lexer::skipIgnored() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c == ' ' || c == '\t' || c == ',') {
      advance(1);
    } else if (c == '\n' || c == '\r') {
      newLine();
    } else if (s_.substr(pos_, 3) == "\xEF\xBB\xBF") {
      pos_ += 3;
      ++column_;
    } else if (c == '#') {
      while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') advance(1);
    } else {
      return;
    }
  }
}

Token Lexer::punct(Token& t, size_t start) {
  t.kind = Tok::Punct;
  t.raw = s_.substr(start, pos_ - start);
  return t;
}

// Reads an optional minus, an integer part with no leading zero, then an optional fraction and
// exponent, either of which makes the token Float. "-0" and "12" are Int, "1.5e+3" is Float, while
// "0123", "1." and "-x" fail. Only the text is kept.
std::expected<Token, Problem> Lexer::number(Token& t, size_t start) {
  auto digits = [&] {
    size_t n = 0;
    while (pos_ < s_.size() && isDigit(s_[pos_])) advance(1), ++n;
    return n;
  };
  if (s_[pos_] == '-') advance(1);
  if (pos_ < s_.size() && s_[pos_] == '0') {
    advance(1);
    if (pos_ < s_.size() && isDigit(s_[pos_])) return problem("invalid number, unexpected digit after 0", here());
  } else if (digits() == 0) {
    return problem("invalid number, expected digit", here());
  }
  t.kind = Tok::Int;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    advance(1);
    if (digits() == 0) return problem("invalid number, expected digit", here());
    t.kind = Tok::Float;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    advance(1);
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) advance(1);
    if (digits() == 0) return problem("invalid number, expected digit", here());
    t.kind = Tok::Float;
  }
  // A number may not run straight into a dot or a name, so "12abc" is an error, not two tokens.
  if (pos_ < s_.size() && (s_[pos_] == '.' || isNameStart(s_[pos_])))
    return problem("invalid number, unexpected " + printString(character()), here());
  t.raw = s_.substr(start, pos_ - start);
  return t;
}

// Succeeds only when exactly n hex digits are present at from.
std::expected<uint32_t, Problem> Lexer::hex(size_t from, size_t n) {
  uint32_t v = 0;
  if (from + n > s_.size()) return problem("invalid unicode escape sequence", here());
  auto r = std::from_chars(s_.data() + from, s_.data() + from + n, v, 16);
  if (r.ec != std::errc() || r.ptr != s_.data() + from + n) return problem("invalid unicode escape sequence", here());
  return v;
}

std::expected<uint32_t, Problem> Lexer::unicodeEscape() {
  // The braced form takes one to six hex digits and rejects surrogates and values above U+10FFFF.
  if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '{') {
    size_t close = s_.find('}', pos_ + 2);
    if (close == std::string_view::npos || close - pos_ - 2 > 6 || close == pos_ + 2)
      return problem("invalid unicode escape sequence", here());
    auto cp = hex(pos_ + 2, close - pos_ - 2);
    if (!cp) return cp;
    if (*cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return problem("invalid unicode escape sequence", here());
    advance(close + 1 - pos_);
    return cp;
  }
  auto cp = hex(pos_ + 1, 4);
  if (!cp) return cp;
  advance(5);
  if (*cp >= 0xD800 && *cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
    auto low = hex(pos_ + 2, 4);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      advance(6);
      return 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
  }
  if (*cp >= 0xD800 && *cp <= 0xDFFF) return problem("invalid unicode escape sequence", here());
  return cp;
}

// Decodes a one-line string into t.value, while raw keeps the quotes and escapes. A line
// terminator or the end of the text before the closing quote makes it unterminated.
std::expected<Token, Problem> Lexer::string(Token& t) {
  size_t start = pos_;
  advance(1);
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c == '\n' || c == '\r') break;
    if (c == '"') {
      advance(1);
      t.kind = Tok::String;
      t.raw = s_.substr(start, pos_ - start);
      return t;
    }
    if (c != '\\') {
      // Copies the run of plain bytes up to the next quote, backslash or line end in one step.
      size_t run = pos_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && s_[run] != '\n' && s_[run] != '\r') ++run;
      t.value.append(s_.substr(pos_, run - pos_));
      advance(run - pos_);
      continue;
    }
    if (pos_ + 1 >= s_.size()) break;
    char e = s_[pos_ + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      default: break;
    }
    if (simple) {
      t.value.append(simple);
      advance(2);
      continue;
    }
    if (e != 'u') {
      advance(1);
      return problem("invalid character escape sequence: " + printString(std::string("\\") + e), here());
    }
    // pos_ now sits on the u, as unicodeEscape expects.
    advance(1);
    auto cp = unicodeEscape();
    if (!cp) return std::unexpected(cp.error());
    appendRune(t.value, static_cast<int32_t>(*cp));
  }
  return problem("unterminated string", here());
}

// Collects the body with \""" turned into three quotes and each CR, LF or CRLF into one \n, and no
// other escapes processed, then reindents it through blockStringValue.
std::expected<Token, Problem> Lexer::blockString(Token& t) {
  size_t start = pos_;
  advance(3);
  std::string raw;
  while (pos_ < s_.size()) {
    if (s_.substr(pos_, 3) == "\"\"\"") {
      advance(3);
      t.kind = Tok::BlockString;
      t.raw = s_.substr(start, pos_ - start);
      t.value = blockStringValue(raw);
      return t;
    }
    if (s_.substr(pos_, 4) == "\\\"\"\"") {
      raw.append("\"\"\"");
      advance(4);
    } else if (s_[pos_] == '\n' || s_[pos_] == '\r') {
      raw.push_back('\n');
      newLine();
    } else {
      raw.push_back(s_[pos_]);
      advance(1);
    }
  }
  return problem("unterminated string", here());
}

}  // namespace quorbel::graphql
