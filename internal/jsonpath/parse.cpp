// The JSONPath grammar read into a Query, with the well-typedness rules of
// filters and function calls checked as it goes.
#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/utf8.h"
#include "jsonpath/iregexp.h"
#include "jsonpath/query.h"

namespace quorbel::jsonpath::detail {

using json::Kind;

// Each entry gives a name, the function, its result type and its parameter types. call() keeps
// pointers into this vector, which stay valid because it is built once, on first use, and never
// changed. typeArguments() checks each call against the count and types listed here.
const std::vector<FnInfo>& functions() {
  static const std::vector<FnInfo> table = {
      {"length", Fn::Length, Type::Value, {Type::Value}},
      {"count", Fn::Count, Type::Value, {Type::NodeList}},
      {"match", Fn::Match, Type::Logical, {Type::Value, Type::Value}},
      {"search", Fn::Search, Type::Logical, {Type::Value, Type::Value}},
      {"value", Fn::Value, Type::Value, {Type::NodeList}},
  };
  return table;
}

// Returns null when the pattern is not an I-Regexp or when RE2 rejects the translation. With
// logging off, a bad pattern from a query or a document writes nothing. The shared pointer to
// const lets a parsed call and a pattern cache hold the same compiled RE2.
std::shared_ptr<const RE2> compilePattern(std::string_view pattern) {
  auto translated = iregexpToRE2(pattern);
  if (!translated) return nullptr;
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(*translated, opts);
  return re->ok() ? re : nullptr;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlpha(char c) { return isLower(c) || (c >= 'A' && c <= 'Z'); }

// Recursive descent over t_ with pos_. Each rule returns false or null on error after failAt()
// records the message. Filters, parentheses and function calls pass depth + 1 down, and enter()
// checks it against kMaxNesting.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  std::optional<Query> run() {
    Query q;
    // The comma records the error and then yields nullopt. No space is allowed before '$', so " $"
    // fails at 0.
    if (!eat('$')) return unexpected(), std::nullopt;
    if (!segments(q, 0)) return std::nullopt;
    // segments() gives back white space that no segment follows, so "$.a " fails with "unexpected
    // ' ' at 3".
    if (!atEnd()) return unexpected(), std::nullopt;
    return q;
  }

  const std::string& error() const { return error_; }

 private:
  bool atEnd() const { return pos_ >= t_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < t_.size() ? t_[pos_ + ahead] : '\0'; }
  bool eat(char c) {
    if (atEnd() || t_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool eat(std::string_view s) {
    // substr() stops at the end of the text, so a pattern longer than the rest of the input simply
    // does not match.
    if (t_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  void skipSpace() {
    while (!atEnd() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }

  // The first error wins: later ones are consequences.
  bool failAt(size_t at, std::string_view what) {
    if (error_.empty()) error_ = std::string("jsonpath: ").append(what).append(" at ").append(std::to_string(at));
    return false;
  }
  bool unexpected() {
    if (atEnd()) return failAt(pos_, "unexpected end");
    unsigned char c = static_cast<unsigned char>(t_[pos_]);
    // Printable ASCII is shown between single quotes; any other byte is shown as the character
    // that starts there, passed through quote().
    if (c >= 0x20 && c < 0x7f) return failAt(pos_, std::string("unexpected '").append(1, static_cast<char>(c)) + "'");
    Rune r = decodeRune(t_.substr(pos_));
    return failAt(pos_, "unexpected " + quote(t_.substr(pos_, r.len)));
  }
  bool enter(int depth, size_t at) {
    // The depth passed in counts enclosing filters, parentheses and calls.
    if (depth < kMaxNesting) return true;
    return failAt(at, "nesting deeper than " + std::to_string(kMaxNesting));
  }

  // *(S segment): white space belongs to the query only before a segment.
  bool segments(Query& q, int depth) {
    while (true) {
      // White space is consumed only when a segment follows. Otherwise it is given back, so a
      // comparison operator in "@.a == 1" or the closing ']' is still found after it.
      size_t save = pos_;
      skipSpace();
      if (peek() != '.' && peek() != '[') {
        pos_ = save;
        return true;
      }
      if (!segment(q, depth)) return false;
    }
  }

  bool segment(Query& q, int depth) {
    Segment& seg = q.segments.emplace_back();
    // ".." is tried before '.', so "..a" is one descendant segment. After "..", '[' starts a
    // bracketed segment and anything else must be '*' or a name.
    if (eat("..")) {
      seg.descendant = true;
      if (peek() == '[') return bracketed(seg, depth);
      return dotted(seg);
    }
    if (eat('.')) return dotted(seg);
    // segments() calls here only when the next character is '.' or '['.
    return bracketed(seg, depth);
  }

  // What follows "." or "..": a wildcard or a member name.
  bool dotted(Segment& seg) {
    if (eat('*')) {
      seg.selectors.push_back({.type = Selector::Type::Wildcard});
      return true;
    }
    std::string name;
    if (!shorthandName(name)) return false;
    seg.selectors.push_back({.type = Selector::Type::Name, .name = std::move(name)});
    return true;
  }

  // ALPHA / "_" / non-ASCII, then digits too.
  bool shorthandName(std::string& out) {
    size_t start = pos_;
    while (!atEnd()) {
      char c = t_[pos_];
      // A digit may follow the first character: "a1" is a name, while "1a" stops at once.
      if (isAlpha(c) || c == '_' || (isDigit(c) && pos_ > start)) {
        ++pos_;
        continue;
      }
      // An ASCII character that is not allowed ends the name; a non-ASCII character is taken whole
      // when it decodes.
      if (static_cast<unsigned char>(c) < 0x80) break;
      Rune r = decodeRune(t_.substr(pos_));
      if (r.cp < 0) break;
      pos_ += r.len;
    }
    // An empty name, as in "$." or "$.1", is an error at that position.
    if (pos_ == start) return unexpected();
    out.assign(t_.substr(start, pos_ - start));
    return true;
  }

  bool bracketed(Segment& seg, int depth) {
    if (!eat('[')) return unexpected();
    while (true) {
      // Selectors are separated by commas, with optional white space around each. There must be at
      // least one, so "[]" fails with "unexpected ']'".
      skipSpace();
      if (!selector(seg, depth)) return false;
      skipSpace();
      if (eat(']')) return true;
      if (!eat(',')) return unexpected();
    }
  }

  bool selector(Segment& seg, int depth) {
    char c = peek();
    if (c == '\'' || c == '"') {
      // The quoted name is read straight into the new selector.
      Selector& s = seg.selectors.emplace_back();
      return stringLiteral(s.name);
    }
    if (eat('*')) {
      seg.selectors.push_back({.type = Selector::Type::Wildcard});
      return true;
    }
    if (c == '?') {
      // The depth check is reported at the '?', and logical() requires the whole filter to be a
      // test.
      size_t at = pos_++;
      if (!enter(depth, at)) return false;
      skipSpace();
      auto e = logical(depth + 1);
      if (!e) return false;
      seg.selectors.push_back({.type = Selector::Type::Filter, .filter = std::move(e)});
      return true;
    }
    if (c == '-' || isDigit(c) || c == ':') return indexOrSlice(seg);
    return unexpected();
  }

  // [start S] ":" S [end S] [":" [S step]], or a lone index.
  bool indexOrSlice(Segment& seg) {
    Selector s;
    // An integer followed, after optional white space, by ':' starts a slice; otherwise it is an
    // index. "[1 ]" is index 1 and "[1 :3]" a slice; the saved position gives the space back to
    // bracketed().
    if (peek() != ':') {
      int64_t start = 0;
      if (!integer(start)) return false;
      size_t save = pos_;
      skipSpace();
      if (peek() != ':') {
        pos_ = save;
        seg.selectors.push_back({.type = Selector::Type::Index, .index = start});
        return true;
      }
      s.start = start;
    }
    s.type = Selector::Type::Slice;
    // This always succeeds, because either the first character was ':' or the check above saw one.
    eat(':');
    skipSpace();
    // The end is optional, as in "[1:]".
    if (peek() == '-' || isDigit(peek())) {
      int64_t end = 0;
      if (!integer(end)) return false;
      s.end = end;
      skipSpace();
    }
    // The step is optional, as in "[::]". A step of 0 is accepted here.
    if (eat(':')) {
      skipSpace();
      if (peek() == '-' || isDigit(peek())) {
        if (!integer(s.step)) return false;
      }
    }
    seg.selectors.push_back(std::move(s));
    return true;
  }

  // "0" / ["-"] DIGIT1 *DIGIT, within ±(2^53 - 1).
  bool integer(int64_t& out) {
    size_t start = pos_;
    bool negative = eat('-');
    // Refuses a bare "-" and "-0". "01" reads as 0, and bracketed() then fails at '1'.
    if (!isDigit(peek()) || (negative && peek() == '0')) return unexpected();
    if (eat('0')) {
      out = 0;
      return true;
    }
    int64_t v = 0;
    while (isDigit(peek())) {
      v = v * 10 + (t_[pos_++] - '0');
      // Checked after every digit, so the value never gets more than one digit past kMaxInt, and
      // the error points at the integer's first character.
      if (v > kMaxInt) return failAt(start, "integer out of range");
    }
    out = negative ? -v : v;
    return true;
  }

  // A quoted string with JSON's escapes; the other quote may appear as is
  // and its own must be escaped.
  bool stringLiteral(std::string& out) {
    char q = t_[pos_++];
    while (true) {
      if (atEnd()) return unexpected();
      char c = t_[pos_];
      if (c == q) {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape(q, out)) return false;
        continue;
      }
      // Raw control characters must be written as escapes.
      if (static_cast<unsigned char>(c) < 0x20) return unexpected();
      // Valid UTF-8 is copied as is.
      Rune r = decodeRune(t_.substr(pos_));
      if (r.cp < 0) return failAt(pos_, "invalid utf-8");
      out.append(t_.substr(pos_, r.len));
      pos_ += r.len;
    }
  }

  bool escape(char q, std::string& out) {
    // at is the backslash, so escape errors point there.
    size_t at = pos_++;
    char c = peek();
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '/': out += '/'; break;
      case '\\': out += '\\'; break;
      case 'u': return unicodeEscape(at, out);
      default:
        // Only the string's own quote may be escaped: \' is valid inside '...' but an invalid
        // escape inside "...".
        if (c != q) return failAt(at, "invalid escape");
        out += q;
    }
    // Steps past the escape letter; unicodeEscape() moves pos_ itself.
    ++pos_;
    return true;
  }

  // \uXXXX, a surrogate pair as two of them.
  bool unicodeEscape(size_t at, std::string& out) {
    ++pos_;  // the 'u'
    int32_t cp = 0;
    if (!hex4(cp)) return failAt(at, "invalid escape");
    // A low surrogate cannot come first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return failAt(at, "lone surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      int32_t low = 0;
      if (!eat("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return failAt(at, "lone surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendRune(out, cp);
    return true;
  }

  // Reads exactly four hex digits in either case. It accumulates into out, so callers start it at
  // 0.
  bool hex4(int32_t& out) {
    for (int i = 0; i < 4; ++i) {
      char c = peek();
      int d = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      out = out * 16 + d;
      ++pos_;
    }
    return true;
  }

  // ---- Filter expressions ----
  // Each function returns the expression as read; the callers check its
  // type where it is used (a test, a comparable, a function argument).

  std::unique_ptr<Expr> node(Expr::Op op, size_t at) {
    // The offset is what the type checks report in their errors.
    auto e = std::make_unique<Expr>();
    e->op = op;
    e->offset = at;
    return e;
  }

  std::unique_ptr<Expr> logical(int depth) {
    auto e = disjunction(depth);
    // Filters and parenthesised expressions must be tests; function arguments go through
    // disjunction() so they may be values.
    if (!e || !asTest(*e)) return nullptr;
    return e;
  }

  std::unique_ptr<Expr> disjunction(int depth) { return chain(depth, "||", Expr::Op::Or); }

  std::unique_ptr<Expr> conjunction(int depth) { return chain(depth, "&&", Expr::Op::And); }

  // operand *(S op S operand), for || over && over basic expressions.
  std::unique_ptr<Expr> chain(int depth, std::string_view sep, Expr::Op op) {
    // Or takes conjunctions and And takes basic expressions, so && binds tighter: "@.a || @.b &&
    // @.c" is Or[@.a, And[@.b, @.c]].
    auto parseOperand = [&]() { return op == Expr::Op::Or ? conjunction(depth) : basic(depth); };
    auto first = parseOperand();
    if (!first) return nullptr;
    std::unique_ptr<Expr> joined;
    while (true) {
      size_t save = pos_;
      skipSpace();
      // Without the operator, the white space is given back to the caller.
      if (!eat(sep)) {
        pos_ = save;
        break;
      }
      skipSpace();
      // The operator node is made at the first separator, so a lone operand is returned unwrapped
      // and need not be a test. "a || b || c" gives one Or with three arguments.
      if (!joined) {
        if (!asTest(*first)) return nullptr;
        joined = node(op, first->offset);
        joined->args.push_back(std::move(first));
      }
      auto next = parseOperand();
      if (!next || !asTest(*next)) return nullptr;
      joined->args.push_back(std::move(next));
    }
    return joined ? std::move(joined) : std::move(first);
  }

  // A parenthesised expression, a negated test, a comparison, or a lone
  // operand.
  std::unique_ptr<Expr> basic(int depth) {
    size_t at = pos_;
    // The negated part is a parenthesised test or a single operand. "!@.a == 1" reads Not(@.a),
    // and the filter then fails at '='.
    if (eat('!')) {
      skipSpace();
      auto inner = peek() == '(' ? parenthesised(depth) : operand(depth);
      if (!inner || !asTest(*inner)) return nullptr;
      auto e = node(Expr::Op::Not, at);
      e->args.push_back(std::move(inner));
      return e;
    }
    // A parenthesised expression is a test, so no comparison follows it.
    if (peek() == '(') return parenthesised(depth);
    auto left = operand(depth);
    if (!left) return nullptr;
    size_t save = pos_;
    skipSpace();
    auto op = comparison();
    // Without a comparison operator, the operand stands alone and the white space is given back.
    if (!op) {
      pos_ = save;
      return left;
    }
    skipSpace();
    auto right = operand(depth);
    // Both sides must be values: a literal, a singular query or a function returning a value.
    if (!right || !asComparable(*left) || !asComparable(*right)) return nullptr;
    auto e = node(Expr::Op::Compare, at);
    e->cmp = *op;
    e->args.push_back(std::move(left));
    e->args.push_back(std::move(right));
    return e;
  }

  std::optional<CmpOp> comparison() {
    if (eat("==")) return CmpOp::Eq;
    if (eat("!=")) return CmpOp::Ne;
    // Two-character operators are tried first, so "<=" is not read as '<' followed by '='.
    if (eat("<=")) return CmpOp::Le;
    if (eat(">=")) return CmpOp::Ge;
    if (eat('<')) return CmpOp::Lt;
    if (eat('>')) return CmpOp::Gt;
    return std::nullopt;
  }

  std::unique_ptr<Expr> parenthesised(int depth) {
    size_t at = pos_;
    // The depth is checked before the '(' is consumed, so the error points at it.
    if (!enter(depth, at)) return nullptr;
    eat('(');
    skipSpace();
    auto e = logical(depth + 1);
    if (!e) return nullptr;
    skipSpace();
    if (!eat(')')) return unexpected(), nullptr;
    return e;
  }

  // A query, a literal or a function call.
  std::unique_ptr<Expr> operand(int depth) {
    size_t at = pos_;
    char c = peek();
    // '@' starts a query on the current node and '$' one on the root. With no segments it is that
    // node itself.
    if (c == '@' || c == '$') {
      auto e = node(Expr::Op::Query, at);
      e->query.relative = c == '@';
      ++pos_;
      if (!segments(e->query, depth)) return nullptr;
      return e;
    }
    if (c == '\'' || c == '"') {
      auto e = node(Expr::Op::Literal, at);
      std::string text;
      if (!stringLiteral(text)) return nullptr;
      e->literal = Value::string(text);
      return e;
    }
    if (c == '-' || isDigit(c)) return number();
    // A lowercase word directly followed by '(' is a call, with no space allowed before the
    // parenthesis. Otherwise it must be true, false or null.
    if (!isLower(c)) return unexpected(), nullptr;
    size_t end = pos_;
    while (end < t_.size() && (isLower(t_[end]) || isDigit(t_[end]) || t_[end] == '_')) ++end;
    std::string_view word = t_.substr(pos_, end - pos_);
    if (end < t_.size() && t_[end] == '(') return call(word, depth);
    auto e = node(Expr::Op::Literal, at);
    if (word == "true" || word == "false") {
      e->literal = Value::boolOf(word == "true");
    } else if (word != "null") {
      return unexpected(), nullptr;
    }
    // Only here does pos_ move past the word; call() moves it itself.
    pos_ = end;
    return e;
  }

  // (int / "-0") [frac] [exp]
  std::unique_ptr<Expr> number() {
    size_t at = pos_;
    eat('-');
    // JSON number grammar: "01" is refused, a fraction needs a digit, and the exponent sign is
    // optional.
    if (!isDigit(peek())) return unexpected(), nullptr;
    if (eat('0')) {
      if (isDigit(peek())) return unexpected(), nullptr;
    } else {
      while (isDigit(peek())) ++pos_;
    }
    if (eat('.')) {
      if (!isDigit(peek())) return unexpected(), nullptr;
      while (isDigit(peek())) ++pos_;
    }
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!isDigit(peek())) return unexpected(), nullptr;
      while (isDigit(peek())) ++pos_;
    }
    std::string text(t_.substr(at, pos_ - at));
    errno = 0;
    double d = std::strtod(text.c_str(), nullptr);
    // Overflow to infinity is refused ("1e400"); underflow also sets ERANGE but is accepted as a
    // tiny value or zero ("1e-400").
    if (errno == ERANGE && std::isinf(d)) return failAt(at, "number out of range"), nullptr;
    auto e = node(Expr::Op::Literal, at);
    e->literal = Value::numberOf(d);
    return e;
  }

  std::unique_ptr<Expr> call(std::string_view name, int depth) {
    size_t at = pos_;
    auto& table = functions();
    auto info = std::find_if(table.begin(), table.end(), [&](const FnInfo& f) { return f.name == name; });
    // An unknown name is reported at its first character.
    if (info == table.end()) return failAt(at, "unknown function " + std::string(name)), nullptr;
    if (!enter(depth, at)) return nullptr;
    // Skips the name and the '(' that operand() saw.
    pos_ += name.size() + 1;
    auto e = node(Expr::Op::Call, at);
    e->fn = &*info;
    skipSpace();
    if (!eat(')')) {
      while (true) {
        // Arguments may be values or tests; typeArguments() checks them against the table.
        auto arg = disjunction(depth + 1);
        if (!arg) return nullptr;
        e->args.push_back(std::move(arg));
        skipSpace();
        if (eat(')')) break;
        if (!eat(',')) return unexpected(), nullptr;
        skipSpace();
      }
    }
    if (!typeArguments(*e)) return nullptr;
    return e;
  }

  bool typeArguments(Expr& e) {
    std::string fn = std::string(e.fn->name) + "()";
    // For example, "length()" fails with "length() takes 1 argument".
    if (e.args.size() != e.fn->params.size()) {
      return failAt(e.offset, fn + " takes " + std::to_string(e.fn->params.size()) +
                                  (e.fn->params.size() == 1 ? " argument" : " arguments"));
    }
    for (size_t i = 0; i < e.args.size(); ++i) {
      const Expr& a = *e.args[i];
      // A value parameter needs a literal, a singular query or a value function. A node-list
      // parameter accepts any query, singular or not.
      bool ok = e.fn->params[i] == Type::Value ? isValue(a) : a.op == Expr::Op::Query;
      if (!ok) {
        return failAt(a.offset, fn + " argument " + std::to_string(i + 1) +
                                    (e.fn->params[i] == Type::Value ? " must be a value" : " must be a query"));
      }
    }
    if (e.fn->fn == Fn::Match || e.fn->fn == Fn::Search) {
      const Expr& pattern = *e.args[1];
      // A literal pattern is compiled once, here. fixedPattern is set even when the literal is not
      // a string or does not compile, so evaluation finds a null regex and the call is false
      // instead of compiled again.
      if (pattern.op == Expr::Op::Literal) {
        e.fixedPattern = true;
        if (pattern.literal.kind == Kind::String) e.regex = compilePattern(pattern.literal.text());
      }
    }
    return true;
  }

  // A literal, a singular query or a function whose result is a value.
  static bool isValue(const Expr& e) {
    switch (e.op) {
      case Expr::Op::Literal: return true;
      case Expr::Op::Query: return e.query.singular();
      case Expr::Op::Call: return e.fn->result == Type::Value;
      default: return false;
    }
  }

  bool asComparable(const Expr& e) {
    if (isValue(e)) return true;
    if (e.op == Expr::Op::Query) return failAt(e.offset, "query in a comparison is not singular");
    if (e.op == Expr::Op::Call) return failAt(e.offset, std::string(e.fn->name) + "() result cannot be compared");
    return failAt(e.offset, "a test cannot be compared");
  }

  bool asTest(const Expr& e) {
    // Literals and value-returning functions cannot stand alone as tests. Queries, logical
    // functions, comparisons and Not, And and Or can.
    if (e.op == Expr::Op::Literal) return failAt(e.offset, "a literal is not a test");
    if (e.op == Expr::Op::Call && e.fn->result == Type::Value) {
      return failAt(e.offset, std::string(e.fn->name) + "() result is not a test");
    }
    return true;
  }

  std::string_view t_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// On failure, the error is the first one the parser recorded.
Result<Query> parseQuery(std::string_view text) {
  Parser parser(text);
  auto query = parser.run();
  if (!query) return fail(parser.error());
  return std::move(*query);
}

}  // namespace quorbel::jsonpath::detail
