// JSON and YAML documents read into one tree.

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "common/ascii.h"
#include "convert/convert.h"
#include "convert/shared.h"

namespace quorbel::convert {

namespace {

// An alias repeats a whole subtree; a few aliases of aliases multiply the
// document ("billion laughs"), so the values that aliases repeat are
// counted. What the text itself holds is bounded by its size.
constexpr size_t kMaxAliasedValues = size_t{1} << 20;

// yaml-cpp refuses a node 500 levels deep (YAML::DeepRecursion, "bad file")
// before it reports the node, with the mark of wherever its scanner has got
// to. The builder refuses the collection one level up, which any such node
// needs, at the collection's own start.
constexpr size_t kMaxNesting = 498;

class NestingTooDeep : public YAML::ParserException {
 public:
  using YAML::ParserException::ParserException;
};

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

json::Value scalarValue(const std::string& tag, const std::string& text) {
  // "!" marks a quoted scalar: always text. Explicit tags name their type.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::Value::string(text);
  if (tag == "?" || tag.empty()) {
    if (isNullWord(text)) return json::Value{};
    if (auto b = boolWord(text)) return json::Value::boolOf(*b);
    if (auto n = numberWord(text); n && std::isfinite(*n)) return json::Value::numberOf(*n);
  }
  return json::Value::string(text);
}

class TreeBuilder : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { done_ = true; }
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override { add(m, json::Value{}, anchor); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YAML::ParserException(m, "unknown alias");
    const Anchored& a = it->second;
    // The copy counts as every value it holds, so that an anchor over
    // aliases weighs what it expands to; and it nests as deep as it does
    // where it is put.
    aliased_ += a.values;
    values_ += a.values - 1;
    if (aliased_ > kMaxAliasedValues) throw YAML::ParserException(m, "document too large after alias expansion");
    if (open_.size() + a.height > kMaxNesting) throw NestingTooDeep(m, "nesting too deep");
    add(m, a.value, 0, 0, a.height);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    add(m, scalarValue(tag, value), anchor);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    nest(m);
    open_.push_back({json::Value::array(), anchor, {}, false, values_, 1});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    nest(m);
    open_.push_back({json::Value::object(), anchor, {}, false, values_, 1});
  }
  void OnMapEnd() override { close(); }

  bool done() const { return done_; }
  json::Value take() { return std::move(root_); }

 private:
  struct Open {
    json::Value value;
    YAML::anchor_t anchor;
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

  void nest(const YAML::Mark& m) const {
    if (open_.size() >= kMaxNesting) throw NestingTooDeep(m, "nesting too deep");
  }

  void close() {
    Open o = std::move(open_.back());
    open_.pop_back();
    add(YAML::Mark(), std::move(o.value), o.anchor, values_ - o.valuesAtStart, o.height);
  }

  // inside: the values v holds; height: its levels of collections.
  void add(const YAML::Mark& m, json::Value v, YAML::anchor_t anchor, size_t inside = 0, size_t height = 0) {
    ++values_;
    if (anchor != 0) anchors_[anchor] = {v, inside + 1, height};
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    Open& top = open_.back();
    top.height = std::max(top.height, height + 1);
    if (top.value.kind == json::Kind::Array) {
      top.value.push(std::move(v));
      return;
    }
    if (!top.haveKey) {
      if (v.kind == json::Kind::Array || v.kind == json::Kind::Object)
        throw YAML::ParserException(m, "a mapping key must be a scalar");
      top.key = v.kind == json::Kind::String ? std::string(v.text())
                                             : (v.kind == json::Kind::Null ? "" : json::writeSorted(v, false));
      top.haveKey = true;
      return;
    }
    // "<<" merges the keys of a mapping (or of each in a list) that this
    // mapping does not set itself.
    if (top.key == "<<") {
      merge(top.value, v);
    } else {
      top.value.add(top.key, std::move(v));
    }
    top.haveKey = false;
  }

  static void merge(json::Value& into, const json::Value& from) {
    if (from.kind == json::Kind::Array) {
      for (const auto& e : from.items()) merge(into, e);
      return;
    }
    for (size_t i = 0; i < from.keys().size(); ++i)
      if (!member(&into, from.keys()[i])) {
        into.add(from.keys()[i], from.items()[i]);
      }
  }

  std::vector<Open> open_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  json::Value root_;
  size_t values_ = 0;   // made so far, aliases included
  size_t aliased_ = 0;  // of those, made by aliases
  bool done_ = false;
};

std::unexpected<Error> tooDeep(const YAML::Mark& m) {
  return fail("yaml: nesting too deep at line " + std::to_string(m.line + 1));
}

Result<json::Value> readYAML(std::string_view text) {
  // yaml-cpp reports errors by throwing; none leaves this function.
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder;
    if (!parser.HandleNextDocument(builder)) return fail("empty YAML document");
    return builder.take();
  } catch (const NestingTooDeep& e) {
    return tooDeep(e.mark);
  } catch (const YAML::DeepRecursion& e) {  // yaml-cpp's own, were a node ever to get past the builder
    return tooDeep(e.mark);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return fail("yaml: " + e.msg);
    return fail("yaml: line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                ": " + e.msg);
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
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
