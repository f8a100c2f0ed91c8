// The words of command lines as bash and the Windows command prompt read
// them, for curl commands copied from browsers and documentation.

#include "convert/curl_words.h"

#include "common/ascii.h"
#include "common/utf8.h"
#include "convert/shared.h"

namespace quorbel::convert {

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Up to max hex digits at s[i]; advances i past them.
uint32_t hexRun(std::string_view s, size_t& i, int max, int& count) {
  uint32_t v = 0;
  count = 0;
  while (count < max && i < s.size() && hexDigitValue(s[i]) >= 0) {
    v = v * 16 + static_cast<uint32_t>(hexDigitValue(s[i]));
    ++i;
    ++count;
  }
  return v;
}

// The escape of a $'...' string whose backslash is at s[i-1]; advances i.
void ansiEscape(std::string_view s, size_t& i, std::string& out) {
  char c = s[i++];
  int n = 0;
  switch (c) {
    case 'a': out.push_back('\a'); return;
    case 'b': out.push_back('\b'); return;
    case 'e':
    case 'E': out.push_back('\x1B'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'v': out.push_back('\v'); return;
    case 'x': {
      uint32_t v = hexRun(s, i, 2, n);
      if (n == 0)
        out.append("\\x");
      else
        out.push_back(static_cast<char>(v));
      return;
    }
    case 'u':
    case 'U': {
      uint32_t v = hexRun(s, i, c == 'u' ? 4 : 8, n);
      if (n == 0)
        out.push_back('\\'), out.push_back(c);
      else
        appendRune(out, v > 0x10FFFF ? 0xFFFD : static_cast<int32_t>(v));
      return;
    }
    default: break;
  }
  if (isOctal(c)) {
    uint32_t v = static_cast<uint32_t>(c - '0');
    for (int k = 0; k < 2 && i < s.size() && isOctal(s[i]); ++k) v = v * 8 + static_cast<uint32_t>(s[i++] - '0');
    out.push_back(static_cast<char>(v & 0xFF));
    return;
  }
  if (c == '\\' || c == '\'' || c == '"' || c == '?') {
    out.push_back(c);
    return;
  }
  out.push_back('\\');
  out.push_back(c);
}

class BashSplitter {
 public:
  explicit BashSplitter(std::string_view s) : s_(s) {}

  Result<std::vector<Command>> run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        endWord();
        ++i_;
      } else if (c == '\n' || c == ';' || c == '&' || c == '|') {
        endWord();
        endCommand();
        ++i_;
      } else if (c == '#' && !inWord_) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '\\') {
        if (auto st = backslash(); !st) return std::unexpected(st.error());
      } else if (c == '\'') {
        if (auto st = singleQuoted(); !st) return std::unexpected(st.error());
      } else if (c == '"') {
        if (auto st = doubleQuoted(); !st) return std::unexpected(st.error());
      } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
        if (auto st = ansiQuoted(); !st) return std::unexpected(st.error());
      } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
        ++i_;
        if (auto st = doubleQuoted(); !st) return std::unexpected(st.error());
      } else {
        word_.push_back(c);
        inWord_ = true;
        ++i_;
      }
    }
    endWord();
    endCommand();
    return std::move(commands_);
  }

 private:
  Status backslash() {
    ++i_;
    if (i_ >= s_.size()) return {};
    if (s_[i_] == '\n') {
      ++i_;
      return {};
    }
    if (s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
      i_ += 2;
      return {};
    }
    word_.push_back(s_[i_++]);
    inWord_ = true;
    return {};
  }

  Status singleQuoted() {
    size_t start = i_++;
    size_t end = s_.find('\'', i_);
    if (end == std::string_view::npos) return unterminated(start);
    word_.append(s_.substr(i_, end - i_));
    inWord_ = true;
    i_ = end + 1;
    return {};
  }

  Status doubleQuoted() {
    size_t start = i_++;
    inWord_ = true;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return {};
      if (c == '\\' && i_ < s_.size()) {
        char n = s_[i_];
        if (n == '\n') {
          ++i_;
          continue;
        }
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          word_.push_back(n);
          ++i_;
          continue;
        }
      }
      word_.push_back(c);
    }
    return unterminated(start);
  }

  Status ansiQuoted() {
    size_t start = i_;
    i_ += 2;
    inWord_ = true;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '\'') return {};
      if (c == '\\' && i_ < s_.size()) {
        ansiEscape(s_, i_, word_);
        continue;
      }
      word_.push_back(c);
    }
    return unterminated(start);
  }

  std::unexpected<Error> unterminated(size_t at) { return fail("unterminated quote at " + positionOf(s_, at)); }

  void endWord() {
    if (!inWord_) return;
    current_.push_back(std::move(word_));
    word_.clear();
    inWord_ = false;
  }
  void endCommand() {
    if (!current_.empty()) commands_.push_back(std::move(current_));
    current_.clear();
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string word_;
  bool inWord_ = false;
  Command current_;
  std::vector<Command> commands_;
};

// The command prompt's own pass: a caret takes the next character as it is
// (and a caret before a line end joins the lines) outside its quotes; the
// quotes themselves stay for the program's own splitting.
std::string removeCarets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') quoted = !quoted;
    if (c != '^' || quoted) {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= s.size()) break;
    if (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n') {
      i += 2;
    } else if (s[i + 1] == '\n') {
      i += 1;
    } else {
      out.push_back(s[++i]);
    }
  }
  return out;
}

// The program's splitting of one line (the Microsoft C runtime's rules):
// white space between words, double quotes group, 2n backslashes before a
// quote give n and the quote groups, 2n+1 give n and a literal quote.
Command splitProgramLine(std::string_view line) {
  Command words;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      ++i;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        word.append(n / 2, '\\');
        if (n % 2 == 1) {
          word.push_back('"');
          ++i;
        }
      } else {
        word.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      // "" inside quotes is a literal quote.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        word.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    word.push_back(c);
    ++i;
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace

bool isPromptForm(std::string_view text) {
  // Carets inside bash's single quotes are text: a command written for bash
  // may carry '^"' in a quoted value.
  bool quoted = false;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (!quoted && text[i] == '\\') {
      ++i;  // an escaped character, a quote say
      continue;
    }
    if (text[i] == '\'') quoted = !quoted;
    if (quoted || text[i] != '^') continue;
    char n = text[i + 1];
    if (n == '"' || n == '\n' || (n == '\r' && i + 2 < text.size() && text[i + 2] == '\n')) return true;
  }
  return false;
}

Result<std::vector<Command>> splitCommands(std::string_view text) {
  if (!isPromptForm(text)) return BashSplitter(text).run();
  std::string joined = removeCarets(text);
  std::vector<Command> out;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    auto words = splitProgramLine(rest.substr(0, nl));
    if (!words.empty()) out.push_back(std::move(words));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace quorbel::convert
