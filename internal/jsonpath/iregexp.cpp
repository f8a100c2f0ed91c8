/*
 * Translates an I-Regexp pattern into an RE2 pattern in one recursive-descent pass. Translator
 * reads the input through pos_, and each grammar rule (alternation, branch, atom, quantifier,
 * class, property) checks its part and appends the RE2 form to out_. A rule returns false on
 * anything outside the grammar, and run() also refuses a pattern that the top rule leaves
 * unconsumed. Literal characters are written through appendLiteral, so RE2 never sees an unescaped
 * metacharacter. Groups become non-capturing, '.' excludes CR and LF, and \p{Cn} is rebuilt from
 * the assigned categories.
 */
#include "jsonpath/iregexp.h"

#include <cstdint>
#include <cstdio>

#include "common/utf8.h"

namespace quorbel::jsonpath {

namespace {

// Groups nest at most this deep; the translator recurses once per group.
constexpr int kMaxGroups = 64;

// RE2 has no class of unassigned code points (Cn): outside a class it is
// what no other category holds.
constexpr const char* kAssigned = "\\p{L}\\p{M}\\p{N}\\p{P}\\p{S}\\p{Z}\\p{Cc}\\p{Cf}\\p{Co}\\p{Cs}";

bool isASCIIAlnum(int32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One character as RE2 reads it literally, inside a class or out: ASCII
// punctuation and controls as \x{..}, everything else as itself.
void appendLiteral(std::string& out, int32_t cp) {
  // Non-ASCII characters and ASCII letters and digits have no special meaning to RE2. Every other
  // ASCII character becomes a hex escape, so '$' (0x24) is written as \x{24} and matches only
  // itself; this is how '^' and '$' stay ordinary.
  if (cp >= 0x80 || isASCIIAlnum(cp)) {
    appendRune(out, cp);
    return;
  }
  // Only code points below 0x80 reach here, so at most six characters plus the terminator are
  // written, as in \x{7F}.
  char buf[12];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

// The second letters each category letter admits.
std::string_view subcategories(char major) {
  // An empty result marks a letter that is no category, and property() refuses it. For example,
  // 'L' followed by 'u' gives Lu.
  switch (major) {
    case 'L': return "lmotu";
    case 'M': return "cen";
    case 'N': return "dlo";
    case 'P': return "cdefios";
    case 'Z': return "lps";
    case 'S': return "ckmo";
    case 'C': return "cfno";
    default: return {};
  }
}

// Holds the pattern, the read position and the growing output; one instance translates one
// pattern.
class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  std::optional<std::string> run() {
    // regexp() stops at a ')' that no group opened, so this check refuses input such as "a)b".
    if (!regexp(0) || pos_ != p_.size()) return std::nullopt;
    return std::move(out_);
  }

 private:
  bool atEnd() const { return pos_ >= p_.size(); }
  char peek() const { return atEnd() ? '\0' : p_[pos_]; }
  bool eat(char c) {
    // peek() returns '\0' at the end, so without the atEnd() test eat('\0') would step past the
    // input.
    if (peek() != c || atEnd()) return false;
    ++pos_;
    return true;
  }
  // The next character as a code point; -1 at the end or on invalid UTF-8.
  int32_t take() {
    if (atEnd()) return -1;
    Rune r = decodeRune(p_.substr(pos_));
    // An invalid UTF-8 sequence reads as -1, which atom() and classChar() treat as failure.
    if (r.cp < 0) return -1;
    pos_ += r.len;
    return r.cp;
  }

  // Empty alternatives are allowed: "a|" translates to "a|", and an empty pattern to an empty one.
  bool regexp(int depth) {
    if (!branch(depth)) return false;
    while (eat('|')) {
      out_ += '|';
      if (!branch(depth)) return false;
    }
    return true;
  }

  bool branch(int depth) {
    // A branch ends at '|' or ')' and leaves that character to regexp() or to the group in atom().
    while (!atEnd() && peek() != '|' && peek() != ')') {
      // An atom takes at most one quantifier. In "a**" the second '*' reaches atom(), and
      // isSpecial() refuses it.
      if (!atom(depth) || !quantifier()) return false;
    }
    return true;
  }

  bool quantifier() {
    char c = peek();
    if (c == '*' || c == '+' || c == '?') {
      out_ += c;
      ++pos_;
      return true;
    }
    if (c != '{') return true;
    // Accepts {n}, {n,} and {n,m} and copies them verbatim. For "{2,5}", start points at '{' and
    // the five characters up to '}' are appended.
    size_t start = pos_++;
    if (!digits()) return false;
    if (eat(',') && peek() != '}' && !digits()) return false;
    if (!eat('}')) return false;
    out_.append(p_.substr(start, pos_ - start));
    return true;
  }

  bool digits() {
    size_t start = pos_;
    while (peek() >= '0' && peek() <= '9' && !atEnd()) ++pos_;
    return pos_ > start;
  }

  bool atom(int depth) {
    char c = peek();
    if (c == '(') {
      // At most kMaxGroups groups can nest. The group opened at depth 63 may hold atoms but no
      // further '(', which bounds the recursion.
      if (depth >= kMaxGroups) return false;
      ++pos_;
      out_ += "(?:";
      if (!regexp(depth + 1) || !eat(')')) return false;
      out_ += ')';
      return true;
    }
    if (c == '.') {
      ++pos_;
      // An explicit class, so the result does not depend on how RE2 itself reads '.'.
      out_ += "[^\\n\\r]";
      return true;
    }
    if (c == '[') return classExpr();
    if (c == '\\') {
      // Only \p and \P go to property(); every other escape must name one character.
      if (pos_ + 1 < p_.size() && (p_[pos_ + 1] == 'p' || p_[pos_ + 1] == 'P')) return property(false);
      int32_t cp = singleCharEscape();
      if (cp < 0) return false;
      appendLiteral(out_, cp);
      return true;
    }
    int32_t cp = take();
    // An unescaped metacharacter such as a lone ']' or '|' after '(' is refused; quantifier
    // characters reach here only when nothing precedes them to quantify.
    if (cp < 0 || isSpecial(cp)) return false;
    appendLiteral(out_, cp);
    return true;
  }

  // Characters that must be escaped to stand for themselves outside a class.
  static bool isSpecial(int32_t cp) {
    switch (cp) {
      case '(':
      case ')':
      case '*':
      case '+':
      case '.':
      case '?':
      case '[':
      case '\\':
      case ']':
      case '{':
      case '|':
      case '}': return true;
      default: return false;
    }
  }

  // \n \r \t and the escaped metacharacters; -1 when the escape is not one.
  int32_t singleCharEscape() {
    // Consumes the backslash and the following character. Any escape not listed, such as \d,
    // returns -1.
    ++pos_;  // the backslash
    int32_t c = take();
    switch (c) {
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case '(':
      case ')':
      case '*':
      case '+':
      case '-':
      case '.':
      case '?':
      case '[':
      case '\\':
      case ']':
      case '^':
      case '{':
      case '|':
      case '}': return c;
      default: return -1;
    }
  }

  // \p{..} or \P{..}, a Unicode general category.
  bool property(bool inClass) {
    // The caller has already checked that the character after the backslash is 'p' or 'P'.
    bool negated = p_[pos_ + 1] == 'P';
    pos_ += 2;
    if (!eat('{') || atEnd()) return false;
    char major = p_[pos_++];
    std::string_view minors = subcategories(major);
    if (minors.empty()) return false;
    std::string name(1, major);
    // The second letter is optional but must belong to the major letter: "\p{Lu}" passes, while
    // "\p{Lx}" is refused.
    if (peek() != '}' && !atEnd()) {
      if (minors.find(peek()) == std::string_view::npos) return false;
      name += p_[pos_++];
    }
    if (!eat('}')) return false;
    // Every category except Cn has the same \p or \P form in RE2.
    if (name != "Cn") {
      out_.append(negated ? "\\P{" : "\\p{").append(name).append("}");
      return true;
    }
    // Inside a class, only \P{Cn} (every assigned character) can be written, as the union of the
    // kAssigned categories; \p{Cn} there is refused.
    if (inClass) {
      if (!negated) return false;
      out_ += kAssigned;
      return true;
    }
    // Outside a class, \p{Cn} becomes [^assigned] and \P{Cn} becomes [assigned].
    out_.append(negated ? "[" : "[^").append(kAssigned).append("]");
    return true;
  }

  // [..] or [^..]: a leading or trailing '-' is itself.
  bool classExpr() {
    ++pos_;
    out_ += '[';
    if (eat('^')) out_ += '^';
    // A leading '-' is literal and is written as \x{2D} so RE2 cannot read it as a range.
    if (eat('-')) {
      appendLiteral(out_, '-');
    } else if (!classItem()) {
      return false;
    }
    while (!atEnd() && peek() != ']') {
      // A '-' not at the start and not part of a range must be last. In "[a-b-c]", the range a-b
      // is read, the next '-' breaks the loop, and eat(']') then fails at 'c'.
      if (eat('-')) {
        appendLiteral(out_, '-');
        break;
      }
      if (!classItem()) return false;
    }
    if (!eat(']')) return false;
    out_ += ']';
    return true;
  }

  bool classItem() {
    if (peek() == '\\' && pos_ + 1 < p_.size() && (p_[pos_ + 1] == 'p' || p_[pos_ + 1] == 'P')) return property(true);
    int32_t lo = classChar();
    if (lo < 0) return false;
    // A '-' right before ']' is the trailing literal, not a range: "[a-]" emits 'a' and then
    // \x{2D}.
    if (peek() == '-' && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
      ++pos_;
      int32_t hi = classChar();
      // A reversed range such as "z-a" is refused.
      if (hi < 0 || hi < lo) return false;
      appendLiteral(out_, lo);
      out_ += '-';
      appendLiteral(out_, hi);
      return true;
    }
    appendLiteral(out_, lo);
    return true;
  }

  int32_t classChar() {
    if (peek() == '\\') return singleCharEscape();
    // An unescaped '-', '[' or ']' cannot be a class character. A '^' after the first position
    // can, and becomes \x{5E}.
    if (atEnd() || peek() == '-' || peek() == '[' || peek() == ']') return -1;
    return take();
  }

  std::string_view p_;
  size_t pos_ = 0;
  std::string out_;
};

}  // namespace

// Each call builds its own Translator, so concurrent calls share no state.
std::optional<std::string> iregexpToRE2(std::string_view pattern) { return Translator(pattern).run(); }

}  // namespace quorbel::jsonpath
