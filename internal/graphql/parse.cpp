// The GraphQL parser: a recursive descent over the lexer's tokens
// (graphql/lexer.h), bounded by kMaxDepth so that no document can take the
// stack with it.

#include "graphql/document.h"
#include "graphql/lexer.h"

namespace quorbel::graphql {

namespace {

template <class T>
using Parsed = std::expected<T, Problem>;

// TRY declares var from a call returning std::expected and returns its error from the enclosing
// function on failure, leaving the value as *var; CHECK does the same when the value is not
// needed.
#define TRY(var, expr) \
  auto var = (expr);   \
  if (!var) return std::unexpected(var.error())
#define CHECK(expr)                                                   \
  do {                                                                \
    if (auto st_ = (expr); !st_) return std::unexpected(st_.error()); \
  } while (0)

// Keeps one token of lookahead in tok_. Each reader starts on its first token and leaves tok_ on
// the first token after what it read. Every reader returns the first problem it meets, so the
// first lexer or syntax error ends the parse.
class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  // An empty or comment-only document is an error; otherwise definitions are read until End.
  Parsed<Document> document() {
    CHECK(advance());
    Document doc;
    if (tok_.kind == Tok::End) return fail("unexpected <EOF>");
    while (tok_.kind != Tok::End) CHECK(definition(doc));
    return doc;
  }

 private:
  using Done = std::expected<void, Problem>;

  std::unexpected<Problem> fail(std::string message) const {
    return std::unexpected(Problem{"syntax error: " + std::move(message), tok_.at});
  }
  // Names the current token for messages, such as name "foo", "{" or number 1.5.
  std::string describe() const {
    if (tok_.kind == Tok::End) return "<EOF>";
    if (tok_.kind == Tok::Name) return "name " + printString(tok_.raw);
    if (tok_.kind == Tok::Punct) return printString(tok_.raw);
    if (tok_.kind == Tok::String || tok_.kind == Tok::BlockString) return "string " + std::string(tok_.raw);
    return "number " + std::string(tok_.raw);
  }
  std::unexpected<Problem> unexpected() const { return fail("unexpected " + describe()); }

  Done advance() {
    auto t = lex_.next();
    if (!t) return std::unexpected(t.error());
    tok_ = std::move(*t);
    return {};
  }
  bool peek(std::string_view punct) const { return tok_.kind == Tok::Punct && tok_.raw == punct; }
  bool peekName(std::string_view word) const { return tok_.kind == Tok::Name && tok_.raw == word; }
  bool peekString() const { return tok_.kind == Tok::String || tok_.kind == Tok::BlockString; }
  // Consumes the punctuator only when it is present; on false tok_ is untouched, which suits
  // optional parts.
  Parsed<bool> skip(std::string_view punct) {
    if (!peek(punct)) return false;
    CHECK(advance());
    return true;
  }
  Done expect(std::string_view punct) {
    if (!peek(punct)) return fail("expected " + printString(punct) + ", found " + describe());
    return advance();
  }
  Done expectWord(std::string_view word) {
    if (!peekName(word)) return fail("expected " + printString(word) + ", found " + describe());
    return advance();
  }
  Parsed<std::string> name() {
    if (tok_.kind != Tok::Name) return fail("expected name, found " + describe());
    std::string n(tok_.raw);
    CHECK(advance());
    return n;
  }

  // Bounds the nesting of whatever the caller is about to read.
  Done enter() {
    // depth_ counts open selection sets, list and object values and type list brackets together.
    // leave() runs only on success, but any error ends the whole parse, so depth_ never needs
    // unwinding.
    if (++depth_ > kMaxDepth) return fail("document nests deeper than " + std::to_string(kMaxDepth) + " levels");
    return {};
  }
  void leave() { --depth_; }

  Done definition(Document& doc) {
    // A leading brace is an anonymous query with no name, variables or directives.
    if (peek("{")) {
      Operation op;
      op.at = tok_.at;
      TRY(sel, selectionSet());
      op.selections = std::move(*sel);
      doc.operations.push_back(std::move(op));
      return {};
    }
    std::optional<std::string> description;
    // Taken before any description, so a described definition is located at its description.
    Location at = tok_.at;
    if (peekString()) {
      description = tok_.value;
      CHECK(advance());
    }
    if (tok_.kind != Tok::Name) return unexpected();
    std::string_view word = tok_.raw;
    // With a description, query, mutation, subscription and fragment fall through to the
    // unexpected-token error.
    if (!description && (word == "query" || word == "mutation" || word == "subscription")) return operation(doc);
    if (!description && word == "fragment") return fragment(doc);
    if (word == "schema") return schemaDefinition(doc, std::move(description), at);
    if (word == "directive") return directiveDefinition(doc, std::move(description), at);
    if (word == "scalar" || word == "type" || word == "interface" || word == "union" || word == "enum" ||
        word == "input")
      return typeDefinition(doc, std::move(description), at);
    if (word == "extend") return fail("type extensions are not supported");
    return unexpected();
  }

  // Once parentheses open, at least one variable is needed: "()" fails at expect("$"). Default
  // values must be constant.
  Done operation(Document& doc) {
    Operation op;
    op.at = tok_.at;
    op.type = std::string(tok_.raw);
    CHECK(advance());
    if (tok_.kind == Tok::Name) {
      TRY(n, name());
      op.name = std::move(*n);
    }
    TRY(open, skip("("));
    if (*open) {
      do {
        VariableDefinition v;
        v.at = tok_.at;
        CHECK(expect("$"));
        TRY(n, name());
        v.name = std::move(*n);
        CHECK(expect(":"));
        TRY(t, type());
        v.type = std::move(*t);
        TRY(eq, skip("="));
        if (*eq) {
          TRY(dv, value(true));
          v.defaultValue = std::move(*dv);
        }
        TRY(ds, directives(true));
        op.variables.push_back(std::move(v));
      } while (!peek(")"));
      CHECK(advance());
    }
    TRY(ds, directives(false));
    op.directives = std::move(*ds);
    TRY(sel, selectionSet());
    op.selections = std::move(*sel);
    doc.operations.push_back(std::move(op));
    return {};
  }

  Done fragment(Document& doc) {
    Fragment f;
    f.at = tok_.at;
    CHECK(advance());
    // A fragment may not be named on, so "fragment on on T" fails here.
    if (peekName("on")) return unexpected();
    TRY(n, name());
    f.name = std::move(*n);
    CHECK(expectWord("on"));
    f.typeAt = tok_.at;
    TRY(tc, name());
    f.typeCondition = std::move(*tc);
    TRY(ds, directives(false));
    f.directives = std::move(*ds);
    TRY(sel, selectionSet());
    f.selections = std::move(*sel);
    doc.fragments.push_back(std::move(f));
    return {};
  }

  // At least one selection is read before the closing brace is checked, so "{}" fails with
  // expected name.
  Parsed<std::vector<Selection>> selectionSet() {
    CHECK(enter());
    CHECK(expect("{"));
    std::vector<Selection> out;
    do {
      TRY(s, selection());
      out.push_back(std::move(*s));
    } while (!peek("}"));
    CHECK(advance());
    leave();
    return out;
  }

  Parsed<Selection> selection() {
    Selection s;
    s.at = tok_.at;
    TRY(spread, skip("..."));
    if (*spread) {
      // After "...", a name other than on is a spread of a named fragment; on, or no name at all,
      // starts an inline fragment, whose selection set is required.
      if (tok_.kind == Tok::Name && tok_.raw != "on") {
        s.kind = Selection::Kind::FragmentSpread;
        TRY(n, name());
        s.name = std::move(*n);
        TRY(ds, directives(false));
        s.directives = std::move(*ds);
        return s;
      }
      s.kind = Selection::Kind::InlineFragment;
      if (peekName("on")) {
        CHECK(advance());
        TRY(tc, name());
        s.typeCondition = std::move(*tc);
      }
      TRY(ds, directives(false));
      s.directives = std::move(*ds);
      TRY(sel, selectionSet());
      s.selections = std::move(*sel);
      return s;
    }
    TRY(n, name());
    s.name = std::move(*n);
    TRY(colon, skip(":"));
    // With a colon the first name becomes the alias: "a: b" gives alias a and name b.
    if (*colon) {
      s.alias = std::move(s.name);
      TRY(real, name());
      s.name = std::move(*real);
    }
    TRY(args, arguments(false));
    s.arguments = std::move(*args);
    TRY(ds, directives(false));
    s.directives = std::move(*ds);
    if (peek("{")) {
      TRY(sel, selectionSet());
      s.selections = std::move(*sel);
    }
    return s;
  }

  // No parenthesis gives an empty list; "()" fails because a name is required first.
  Parsed<std::vector<Argument>> arguments(bool constant) {
    std::vector<Argument> out;
    TRY(open, skip("("));
    if (!*open) return out;
    do {
      Argument a;
      a.at = tok_.at;
      TRY(n, name());
      a.name = std::move(*n);
      CHECK(expect(":"));
      TRY(v, value(constant));
      a.value = std::move(*v);
      out.push_back(std::move(a));
    } while (!peek(")"));
    CHECK(advance());
    return out;
  }

  Parsed<std::vector<DirectiveUse>> directives(bool constant) {
    std::vector<DirectiveUse> out;
    while (peek("@")) {
      DirectiveUse d;
      d.at = tok_.at;
      CHECK(advance());
      TRY(n, name());
      d.name = std::move(*n);
      TRY(args, arguments(constant));
      d.arguments = std::move(*args);
      out.push_back(std::move(d));
    }
    return out;
  }

  // constant is true for default values and for directives in type-system definitions, where
  // variables are rejected. true, false and null are names recognised here; any other name is an
  // enum value.
  Parsed<Value> value(bool constant) {
    Value v;
    v.at = tok_.at;
    if (peek("$")) {
      if (constant) return unexpected();
      CHECK(advance());
      TRY(n, name());
      v.kind = Value::Kind::Variable;
      v.text = std::move(*n);
      return v;
    }
    if (peek("[") || peek("{")) return compound(constant);
    switch (tok_.kind) {
      case Tok::Int:
        v.kind = Value::Kind::Int;
        v.text = std::string(tok_.raw);
        break;
      case Tok::Float:
        v.kind = Value::Kind::Float;
        v.text = std::string(tok_.raw);
        break;
      case Tok::String:
      case Tok::BlockString:
        v.kind = Value::Kind::String;
        v.block = tok_.kind == Tok::BlockString;
        // The decoded string is moved out of tok_, which the following advance() overwrites
        // anyway.
        v.text = std::move(tok_.value);
        break;
      case Tok::Name:
        v.text = std::string(tok_.raw);
        v.kind = v.text == "true" || v.text == "false" ? Value::Kind::Boolean
                 : v.text == "null"                    ? Value::Kind::Null
                                                       : Value::Kind::Enum;
        break;
      default: return unexpected();
    }
    CHECK(advance());
    return v;
  }

  // Lists and objects may be empty. Each object key goes into keys at the same index as its value
  // in items, which printValue relies on.
  Parsed<Value> compound(bool constant) {
    CHECK(enter());
    Value v;
    v.at = tok_.at;
    bool list = peek("[");
    v.kind = list ? Value::Kind::List : Value::Kind::Object;
    CHECK(advance());
    std::string_view close = list ? "]" : "}";
    while (!peek(close)) {
      if (!list) {
        TRY(n, name());
        v.keys.push_back(std::move(*n));
        CHECK(expect(":"));
      }
      TRY(item, value(constant));
      v.items.push_back(std::move(*item));
    }
    CHECK(advance());
    leave();
    return v;
  }

  // For "[[Int!]]!": two brackets make lists 2, then Int, then "!" and "]", then "]", then "!"
  // with lists 0, which ends the loop with the text "[[Int!]]!". Each bracket counts one level of
  // depth.
  Parsed<TypeText> type() {
    TypeText t;
    t.at = tok_.at;
    size_t lists = 0;
    // Iterative: the opening brackets, the name, then each closing one.
    while (peek("[")) {
      CHECK(enter());
      ++lists;
      t.text.push_back('[');
      CHECK(advance());
    }
    TRY(n, name());
    t.text.append(*n);
    for (;;) {
      TRY(bang, skip("!"));
      if (*bang) t.text.push_back('!');
      if (lists == 0) break;
      CHECK(expect("]"));
      t.text.push_back(']');
      --lists;
      leave();
    }
    return t;
  }

  // ---- type system ----

  Parsed<std::optional<std::string>> description() {
    // An absent description is an empty optional, not an error.
    if (!peekString()) return std::optional<std::string>{};
    std::optional<std::string> d = tok_.value;
    CHECK(advance());
    return d;
  }

  Parsed<InputValueDefinition> inputValue() {
    InputValueDefinition iv;
    TRY(desc, description());
    iv.description = std::move(*desc);
    // Located at the name, after any description.
    iv.at = tok_.at;
    TRY(n, name());
    iv.name = std::move(*n);
    CHECK(expect(":"));
    TRY(t, type());
    iv.type = std::move(*t);
    TRY(eq, skip("="));
    if (*eq) {
      TRY(dv, value(true));
      iv.defaultValue = std::move(*dv);
    }
    TRY(ds, directives(true));
    iv.directives = std::move(*ds);
    return iv;
  }

  Parsed<std::vector<InputValueDefinition>> inputValues(std::string_view open, std::string_view close) {
    std::vector<InputValueDefinition> out;
    TRY(opened, skip(open));
    if (!*opened) return out;
    do {
      TRY(iv, inputValue());
      out.push_back(std::move(*iv));
    } while (!peek(close));
    CHECK(advance());
    return out;
  }

  // The braces must hold at least one root, each a pair of operation keyword and type name.
  // Reading a schema definition overwrites doc.schema.
  Done schemaDefinition(Document& doc, std::optional<std::string> desc, Location at) {
    CHECK(advance());
    SchemaDefinition s{std::move(desc), {}, at};
    TRY(ds, directives(true));
    CHECK(expect("{"));
    do {
      if (!peekName("query") && !peekName("mutation") && !peekName("subscription")) return unexpected();
      TRY(op, name());
      CHECK(expect(":"));
      TRY(t, name());
      s.roots.emplace_back(std::move(*op), std::move(*t));
    } while (!peek("}"));
    CHECK(advance());
    doc.schema = std::move(s);
    return {};
  }

  // The parenthesised arguments are optional. The location list may open with a bar and needs at
  // least one name, so "on | QUERY | FIELD" gives two locations; the names themselves are not
  // checked here.
  Done directiveDefinition(Document& doc, std::optional<std::string> desc, Location at) {
    CHECK(advance());
    DirectiveDefinition d;
    d.description = std::move(desc);
    d.at = at;
    CHECK(expect("@"));
    TRY(n, name());
    d.name = std::move(*n);
    TRY(args, inputValues("(", ")"));
    d.arguments = std::move(*args);
    if (peekName("repeatable")) {
      d.repeatable = true;
      CHECK(advance());
    }
    CHECK(expectWord("on"));
    TRY(bar, skip("|"));
    do {
      TRY(loc, name());
      d.locations.push_back(std::move(*loc));
      TRY(more, skip("|"));
      if (!*more) break;
    } while (true);
    doc.directives.push_back(std::move(d));
    return {};
  }

  // The keyword picks the kind string and which body is read. Every body is optional, so "type
  // Foo" alone is a definition with no fields. The interface list may open with "&".
  Done typeDefinition(Document& doc, std::optional<std::string> desc, Location at) {
    TypeDefinition t;
    t.description = std::move(desc);
    t.at = at;
    std::string word(tok_.raw);
    CHECK(advance());
    TRY(n, name());
    t.name = std::move(*n);
    if (word == "scalar") t.kind = "SCALAR";
    if (word == "type") t.kind = "OBJECT";
    if (word == "interface") t.kind = "INTERFACE";
    if (word == "union") t.kind = "UNION";
    if (word == "enum") t.kind = "ENUM";
    if (word == "input") t.kind = "INPUT_OBJECT";
    if (peekName("implements")) {
      CHECK(advance());
      TRY(amp, skip("&"));
      do {
        TRY(i, name());
        t.interfaces.push_back(std::move(*i));
        TRY(more, skip("&"));
        if (!*more) break;
      } while (true);
    }
    TRY(ds, directives(true));
    t.directives = std::move(*ds);
    if (word == "type" || word == "interface") CHECK(fieldDefinitions(t));
    if (word == "input") {
      TRY(fs, inputValues("{", "}"));
      t.inputFields = std::move(*fs);
    }
    if (word == "enum") CHECK(enumValues(t));
    if (word == "union") {
      // Union members are optional; "= | A | B" gives A and B.
      TRY(eq, skip("="));
      if (*eq) {
        TRY(bar, skip("|"));
        do {
          TRY(m, name());
          t.members.push_back(std::move(*m));
          TRY(more, skip("|"));
          if (!*more) break;
        } while (true);
      }
    }
    doc.types.push_back(std::move(t));
    return {};
  }

  // A field's arguments come before its colon. Once the braces open, at least one field is needed,
  // and the closing brace is consumed on return.
  Done fieldDefinitions(TypeDefinition& t) {
    TRY(open, skip("{"));
    if (!*open) return {};
    do {
      FieldDefinition f;
      TRY(desc, description());
      f.description = std::move(*desc);
      f.at = tok_.at;
      TRY(n, name());
      f.name = std::move(*n);
      TRY(args, inputValues("(", ")"));
      f.arguments = std::move(*args);
      CHECK(expect(":"));
      TRY(ty, type());
      f.type = std::move(*ty);
      TRY(ds, directives(true));
      f.directives = std::move(*ds);
      t.fields.push_back(std::move(f));
    } while (!peek("}"));
    return advance();
  }

  Done enumValues(TypeDefinition& t) {
    TRY(open, skip("{"));
    if (!*open) return {};
    do {
      EnumValueDefinition v;
      TRY(desc, description());
      v.description = std::move(*desc);
      v.at = tok_.at;
      TRY(n, name());
      v.name = std::move(*n);
      TRY(ds, directives(true));
      v.directives = std::move(*ds);
      t.values.push_back(std::move(v));
    } while (!peek("}"));
    return advance();
  }

  Lexer lex_;
  Token tok_;
  size_t depth_ = 0;
};

#undef TRY
#undef CHECK

}  // namespace

std::expected<Document, Problem> parse(std::string_view text) {
  if (text.size() > kMaxDocumentBytes)
    return std::unexpected(Problem{"document is larger than " + std::to_string(kMaxDocumentBytes) + " bytes", {1, 1}});
  return Parser(text).document();
}

std::string printString(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    // U+007F..U+009F are escaped too; in UTF-8 those above 0x7F are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      cp = static_cast<unsigned char>(s[++i]);
    } else if (c >= 0x80) {
      out.push_back(s[i]);
      continue;
    }
    switch (cp) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\b': out.append("\\b"); continue;
      case '\t': out.append("\\t"); continue;
      case '\n': out.append("\\n"); continue;
      case '\f': out.append("\\f"); continue;
      case '\r': out.append("\\r"); continue;
      default: break;
    }
    if (cp < 0x20 || cp >= 0x7F) {
      out.append("\\u00");
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 15]);
      continue;
    }
    out.push_back(static_cast<char>(cp));
  }
  out.push_back('"');
  return out;
}

// Renders a value as GraphQL text. Numbers, booleans, null and enums print their stored text,
// variables get "$", and strings are requoted, block strings as ordinary ones. Lists and objects
// recurse with ", " between items, as in {a: [1, $v]}.
std::string printValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Variable: return "$" + v.text;
    case Value::Kind::String: return printString(v.text);
    case Value::Kind::List:
    case Value::Kind::Object: {
      bool list = v.kind == Value::Kind::List;
      std::string out(1, list ? '[' : '{');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.append(", ");
        if (!list) out.append(v.keys[i]).append(": ");
        out.append(printValue(v.items[i]));
      }
      out.push_back(list ? ']' : '}');
      return out;
    }
    default: return v.text;
  }
}

}  // namespace quorbel::graphql
