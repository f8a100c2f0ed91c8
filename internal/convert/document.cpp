// JSON and YAML documents read into one tree.

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <map>

#include "common/ascii.h"
#include "convert/convert.h"
#include "convert/shared.h"

namespace quorbel::convert {

namespace {

// An alias repeats a whole subtree; a few aliases of aliases multiply the
// document ("billion laughs"), so the values that aliases repeat are
// counted. What the text itself holds is bounded by its size.
constexpr size_t kMaxAliasedValues = size_t{1} << 20;

// Collections nested deeper than this are refused at the start of the
// collection that crosses it (the parser keeps its own stack on the heap,
// but what is built from the tree recurses).
constexpr size_t kMaxNesting = 498;

bool isNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> boolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Integers and floats of the YAML 1.2 core schema.
std::optional<double> numberWord(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '-' || body[0] == '+') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return negative ? -HUGE_VAL : HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nullopt;  // JSON has no NaN: kept as text
  std::string text(s);
  int base = 10;
  if (body.starts_with("0x") || body.starts_with("0o")) {
    if (body.size() == 2 || s.size() != body.size()) return std::nullopt;
    base = body[1] == 'x' ? 16 : 8;
    text = std::string(body.substr(2));
  }
  if (base == 10) {
    bool digit = false;
    for (char c : body) {
      if (c >= '0' && c <= '9') {
        digit = true;
      } else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') {
        return std::nullopt;
      }
    }
    if (!digit) return std::nullopt;
  }
  char* end = nullptr;
  double v =
      base == 10 ? std::strtod(text.c_str(), &end) : static_cast<double>(std::strtoull(text.c_str(), &end, base));
  if (*end != '\0') return std::nullopt;
  return v;
}

// A plain scalar without a tag takes the core schema's type; a quoted or
// block scalar is text, and so is one with an explicit tag.
json::Value scalarValue(const yaml_event_t& e) {
  std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  if (e.data.scalar.plain_implicit && e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
    if (isNullWord(text)) return json::Value{};
    if (auto b = boolWord(text)) return json::Value::boolOf(*b);
    if (auto n = numberWord(text); n && std::isfinite(*n)) return json::Value::numberOf(*n);
  }
  return json::Value::string(std::string(text));
}

// Why the document is refused, and the line (1-based) where.
struct Refusal {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  bool tooDeep = false;
};

std::string_view anchorOf(const yaml_char_t* anchor) {
  return anchor ? std::string_view(reinterpret_cast<const char*>(anchor)) : std::string_view{};
}

class TreeBuilder {
 public:
  // Takes one event of the document; a refusal ends the reading.
  std::optional<Refusal> take(const yaml_event_t& e) {
    const yaml_mark_t& m = e.start_mark;
    switch (e.type) {
      case YAML_ALIAS_EVENT: return alias(m, anchorOf(e.data.alias.anchor));
      case YAML_SCALAR_EVENT: return add(m, scalarValue(e), anchorOf(e.data.scalar.anchor));
      case YAML_SEQUENCE_START_EVENT: return open(m, json::Value::array(), anchorOf(e.data.sequence_start.anchor));
      case YAML_MAPPING_START_EVENT: return open(m, json::Value::object(), anchorOf(e.data.mapping_start.anchor));
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: return close();
      default: return std::nullopt;
    }
  }

  json::Value result() { return std::move(root_); }

 private:
  struct Open {
    json::Value value;
    std::string anchor;
    yaml_mark_t mark;
    std::string key;  // maps: the key waiting for its value
    bool haveKey;
    size_t valuesAtStart;
    size_t height;  // levels of collections, this one included
  };

  struct Anchored {
    json::Value value;
    size_t values;  // it holds, itself included
    size_t height;
  };

  static Refusal at(const yaml_mark_t& m, std::string message) {
    return {std::move(message), m.line + 1, m.column + 1, false};
  }
  static Refusal tooDeep(const yaml_mark_t& m) { return {"nesting too deep", m.line + 1, m.column + 1, true}; }

  std::optional<Refusal> open(const yaml_mark_t& m, json::Value v, std::string_view anchor) {
    if (open_.size() >= kMaxNesting) return tooDeep(m);
    open_.push_back({std::move(v), std::string(anchor), m, {}, false, values_, 1});
    return std::nullopt;
  }

  std::optional<Refusal> close() {
    Open o = std::move(open_.back());
    open_.pop_back();
    return add(o.mark, std::move(o.value), o.anchor, values_ - o.valuesAtStart, o.height);
  }

  std::optional<Refusal> alias(const yaml_mark_t& m, std::string_view name) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return at(m, "unknown alias");
    const Anchored& a = it->second;
    // The copy counts as every value it holds, so that an anchor over
    // aliases weighs what it expands to; and it nests as deep as it does
    // where it is put.
    aliased_ += a.values;
    values_ += a.values - 1;
    if (aliased_ > kMaxAliasedValues) return at(m, "document too large after alias expansion");
    if (open_.size() + a.height > kMaxNesting) return tooDeep(m);
    return add(m, a.value, {}, 0, a.height);
  }

  // inside: the values v holds; height: its levels of collections.
  std::optional<Refusal> add(const yaml_mark_t& m, json::Value v, std::string_view anchor, size_t inside = 0,
                             size_t height = 0) {
    ++values_;
    if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), Anchored{v, inside + 1, height});
    if (open_.empty()) {
      root_ = std::move(v);
      return std::nullopt;
    }
    Open& top = open_.back();
    top.height = std::max(top.height, height + 1);
    if (top.value.kind == json::Kind::Array) {
      top.value.push(std::move(v));
      return std::nullopt;
    }
    if (!top.haveKey) {
      if (v.kind == json::Kind::Array || v.kind == json::Kind::Object) return at(m, "a mapping key must be a scalar");
      top.key = v.kind == json::Kind::String ? std::string(v.text())
                                             : (v.kind == json::Kind::Null ? "" : json::writeSorted(v, false));
      top.haveKey = true;
      return std::nullopt;
    }
    // "<<" merges the keys of a mapping (or of each in a list) that this
    // mapping does not set itself.
    if (top.key == "<<") {
      merge(top.value, v);
    } else {
      top.value.add(top.key, std::move(v));
    }
    top.haveKey = false;
    return std::nullopt;
  }

  static void merge(json::Value& into, const json::Value& from) {
    if (from.kind == json::Kind::Array) {
      for (const auto& e : from.items()) merge(into, e);
      return;
    }
    for (size_t i = 0; i < from.keys().size(); ++i)
      if (!member(&into, from.keys()[i])) into.add(from.keys()[i], from.items()[i]);
  }

  std::vector<Open> open_;
  std::map<std::string, Anchored, std::less<>> anchors_;
  json::Value root_;
  size_t values_ = 0;   // made so far, aliases included
  size_t aliased_ = 0;  // of those, made by aliases
};

std::unexpected<Error> refused(const Refusal& r) {
  if (r.tooDeep) return fail("yaml: nesting too deep at line " + std::to_string(r.line));
  return fail("yaml: line " + std::to_string(r.line) + ", column " + std::to_string(r.column) + ": " + r.message);
}

// libyaml's parser and its current event, each released once.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    release();
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, or the parser's refusal.
  std::expected<const yaml_event_t*, Refusal> next() {
    release();
    if (!ok_) return std::unexpected(Refusal{"out of memory"});
    if (!yaml_parser_parse(&parser_, &event_)) return std::unexpected(problem());
    held_ = true;
    return &event_;
  }

 private:
  void release() {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
  }

  Refusal problem() const {
    std::string message = parser_.problem ? parser_.problem : "unreadable document";
    if (parser_.context) message = std::string(parser_.context) + ": " + message;
    return {std::move(message), parser_.problem_mark.line + 1, parser_.problem_mark.column + 1, false};
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ok_ = false;
  bool held_ = false;
};

// The first document of the stream; what follows it is not read.
Result<json::Value> readYAML(std::string_view text) {
  Parser parser(text);
  TreeBuilder builder;
  bool inDocument = false;
  for (;;) {
    auto e = parser.next();
    if (!e) return refused(e.error());
    switch ((*e)->type) {
      case YAML_STREAM_END_EVENT: return fail("empty YAML document");
      case YAML_DOCUMENT_START_EVENT: inDocument = true; break;
      case YAML_DOCUMENT_END_EVENT: return builder.result();
      default:
        if (!inDocument) break;
        if (auto r = builder.take(**e)) return refused(*r);
    }
  }
}

}  // namespace

Result<json::Document> readDocument(std::string_view text) {
  std::string_view body = trimASCIISpace(text);
  if (!body.starts_with("{") && !body.starts_with("[")) {
    auto y = readYAML(text);
    if (!y) return std::unexpected(y.error());
    return json::Document(std::move(*y));
  }
  size_t at = 0;
  auto v = json::parseValue(text, &at);
  if (!v) return fail("json: " + positionOf(text, at) + ": " + v.error().message);
  while (at < text.size() && isJSONSpace(text[at])) ++at;
  if (at < text.size()) return fail("json: " + positionOf(text, at) + ": text after the document");
  return v;
}

}  // namespace quorbel::convert
