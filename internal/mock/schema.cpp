// Schemas of an OpenAPI description: values generated from them and values
// checked against them, over the subset of JSON Schema that OpenAPI 3.0,
// 3.1 and Swagger 2.0 descriptions use.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>

#include "convert/convert.h"
#include "mock/mock.h"
#include "mock/tree.h"

namespace quorbel::mock {

namespace {

// Deeper schemas are not followed; a description this deep is hostile.
constexpr int kMaxDepth = 32;
// Arrays generated longer than one item only to meet minItems, up to this.
constexpr size_t kMaxGeneratedItems = 16;
// Problems reported of one value, and the text of a found value.
constexpr size_t kMaxProblems = 50;
constexpr size_t kMaxFoundText = 80;
// Schemas visited for one value: alternatives of alternatives (oneOf of
// oneOfs) multiply, and a hostile description must not make that endless.
constexpr size_t kMaxSteps = 100000;

// The value at key only when it is a JSON number; a bound written as a string or anything else
// counts as absent.
std::optional<double> numberAt(const json::Value* s, std::string_view key) {
  const json::Value* v = get(s, key);
  if (!v || v->kind != json::Kind::Number) return std::nullopt;
  return v->number();
}

// True only for a boolean true, so the numeric 3.1 form of exclusiveMinimum reads false here and
// is left to boundsOf's numeric branch.
bool flag(const json::Value* s, std::string_view key) {
  const json::Value* v = get(s, key);
  return v && v->kind == json::Kind::Bool && v->boolean();
}

// The bounds of a number schema, exclusive ones in either form (3.0's
// booleans, 3.1's numbers).
struct Bounds {
  std::optional<double> lo, hi;
  bool loExclusive = false, hiExclusive = false;
};
// The tighter form wins: with minimum 5 and exclusiveMinimum 7, lo becomes 7, exclusive; with
// exclusiveMinimum 3, 3 is below 5, so lo stays 5, inclusive; with exclusiveMinimum true, lo is 5,
// exclusive.
Bounds boundsOf(const json::Value* s) {
  Bounds b{numberAt(s, "minimum"), numberAt(s, "maximum")};
  b.loExclusive = flag(s, "exclusiveMinimum");
  b.hiExclusive = flag(s, "exclusiveMaximum");
  if (auto x = numberAt(s, "exclusiveMinimum"); x && (!b.lo || *x >= *b.lo)) b.lo = *x, b.loExclusive = true;
  if (auto x = numberAt(s, "exclusiveMaximum"); x && (!b.hi || *x <= *b.hi)) b.hi = *x, b.hiExclusive = true;
  return b;
}

// Builds one sample value. stack_ holds the resolved schemas from the root to the current one, and
// steps_ counts every call to value over the Generator's whole life.
class Generator {
 public:
  explicit Generator(const convert::OpenAPIDescription& d) : d_(d) {}

  // nullopt: the schema cannot be met without going round a cycle.
  std::optional<json::Value> value(const json::Value* raw, int depth) {
    const json::Value* s = d_.resolve(raw);
    // A schema that does not resolve to an object, a boolean schema included, gives JSON null
    // rather than nullopt, and costs no step.
    if (!s || s->kind != json::Kind::Object) return json::Value{};
    // A schema already on stack_ is a cycle; running out of steps or depth is treated the same, so
    // a caller drops an optional property or tries the next alternative.
    if (++steps_ > kMaxSteps || depth > kMaxDepth || std::find(stack_.begin(), stack_.end(), s) != stack_.end())
      return std::nullopt;
    // Pushed only while of runs, so the same schema reached through two sibling properties is not
    // taken for a cycle.
    stack_.push_back(s);
    auto v = of(s, depth);
    stack_.pop_back();
    return v;
  }

 private:
  std::optional<json::Value> of(const json::Value* s, int depth) {
    // Literals come first, then examples, enum, allOf, oneOf, anyOf and type; a literal is
    // returned as written, unchecked against the schema's type or bounds.
    for (const char* k : {"example", "default", "const"})
      if (const json::Value* v = get(s, k)) return *v;
    if (auto ex = elements(get(s, "examples")); !ex.empty()) return ex[0];
    if (auto e = elements(get(s, "enum")); !e.empty()) return e[0];
    if (auto all = elements(get(s, "allOf")); !all.empty()) return merged(s, all, depth);
    // The first alternative that yields a value wins; a non-empty list where none does gives
    // nullopt without falling through to anyOf or type.
    for (const char* k : {"oneOf", "anyOf"}) {
      auto alts = elements(get(s, k));
      for (const auto& alt : alts)
        if (auto v = value(&alt, depth + 1)) return v;
      if (!alts.empty()) return std::nullopt;
    }
    // A type outside the five handled below gives JSON null.
    std::string type = typeOf(s);
    if (type == "object") return object(s, depth);
    if (type == "array") return array(s, depth);
    if (type == "integer" || type == "number") return json::Value::numberOf(number(s, type == "integer"));
    if (type == "boolean") return json::Value::boolOf(true);
    if (type == "string") return json::Value::string(string(s));
    return json::Value{};
  }

  // allOf: the parts' objects merged, then the schema's own properties.
  std::optional<json::Value> merged(const json::Value* s, std::span<const json::Value> parts, int depth) {
    json::Value out = json::Value::object();
    for (const auto& part : parts) {
      auto one = value(&part, depth + 1);
      if (!one) return std::nullopt;
      if (one->kind != json::Kind::Object) {
        if (parts.size() == 1) return one;
        continue;
      }
      for (size_t i = 0; i < one->keys().size(); ++i) out.set(one->keys()[i], one->items()[i]);
    }
    auto own = object(s, depth);
    if (!own) return std::nullopt;
    for (size_t i = 0; i < own->keys().size(); ++i) out.set(own->keys()[i], own->items()[i]);
    return out;
  }

  // Only properties listed under properties are generated; a required name with no schema there
  // produces nothing. An ungeneratable property is left out when optional and fails the object
  // when required.
  std::optional<json::Value> object(const json::Value* s, int depth) {
    std::set<std::string> required;
    for (const auto& r : elements(get(s, "required")))
      if (r.kind == json::Kind::String) required.emplace(r.text());
    json::Value out = json::Value::object();
    const json::Value* props = get(s, "properties");
    for (size_t i = 0; props && props->kind == json::Kind::Object && i < props->keys().size(); ++i) {
      auto v = value(&props->items()[i], depth + 1);
      if (v) {
        out.set(props->keys()[i], std::move(*v));
      } else if (required.contains(props->keys()[i].str())) {
        return std::nullopt;
      }
    }
    return out;
  }

  std::optional<json::Value> array(const json::Value* s, int depth) {
    json::Value out = json::Value::array();
    // A negative minItems reads as 0, and the cast cuts a fraction, so 2.7 gives 2.
    size_t least = static_cast<size_t>(std::max(0.0, numberAt(s, "minItems").value_or(0)));
    // One item is generated and copied, so all items are equal.
    auto item = value(get(s, "items"), depth + 1);
    // With no item possible the array is empty, which fails only when minItems asks for items.
    if (!item) {
      if (least > 0) return std::nullopt;
      return out;
    }
    // minItems 0 gives 1 item, 5 gives 5, 40 gives 16.
    size_t n = std::clamp<size_t>(least, 1, kMaxGeneratedItems);
    // A maxItems below 1 empties the array even when minItems asks for more.
    if (auto most = numberAt(s, "maxItems"); most && *most < 1) n = 0;
    for (size_t k = 0; k < n; ++k) out.push(*item);
    return out;
  }

  // Starts at 0, moves up to the lower bound, then down below the upper one if needed. For a
  // number with exclusiveMinimum 1 and exclusiveMaximum 1.2: v = 1.5, above 1.2, so v = 1.2 - 0.5
  // = 0.7, below 1, so v = 1.1.
  static double number(const json::Value* s, bool integer) {
    Bounds b = boundsOf(s);
    double step = integer ? 1 : 0.5;
    double v = 0;
    if (b.lo) {
      v = integer ? std::ceil(*b.lo) : *b.lo;
      // Steps only when rounding has not already passed an exclusive bound: for an integer,
      // exclusiveMinimum 2.5 gives 3 directly, 3 gives 4.
      if (b.loExclusive && v <= *b.lo) v += step;
    }
    if (b.hi && (v > *b.hi || (b.hiExclusive && v >= *b.hi))) {
      v = integer ? std::floor(*b.hi) : *b.hi;
      if (b.hiExclusive && v >= *b.hi) v -= step;
      if (b.lo && v < *b.lo) v = (*b.lo + *b.hi) / 2;  // a narrow range: its middle
    }
    // v rises to the next multiple only when that stays within the upper bound: v = 4 with
    // multipleOf 3 gives ceil(4/3) * 3 = 6.
    if (auto m = numberAt(s, "multipleOf"); m && *m > 0 && std::fmod(v, *m) != 0) {
      double up = std::ceil(v / *m) * *m;
      if (!b.hi || up <= *b.hi) v = up;
    }
    return v;
  }

  // Pads the format's sample with 'x' up to minLength and cuts it to maxLength, both in bytes: a
  // 3-byte sample with minLength 5 gains "xx", and a negative maxLength empties it.
  static std::string string(const json::Value* s) {
    std::string v = convert::formatSample(textOf(get(s, "format")));
    auto least = numberAt(s, "minLength");
    auto most = numberAt(s, "maxLength");
    if (least && static_cast<double>(v.size()) < *least) v.append(static_cast<size_t>(*least) - v.size(), 'x');
    if (most && static_cast<double>(v.size()) > *most) v.resize(static_cast<size_t>(std::max(0.0, *most)));
    return v;
  }

  // Held by reference: the description must outlive the Generator.
  const convert::OpenAPIDescription& d_;
  std::vector<const json::Value*> stack_;
  size_t steps_ = 0;
};

// A number without a fractional part is named integer, so 3.0 reads integer and 3.5 number; this
// is the found text of type problems.
std::string kindName(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "boolean";
    case json::Kind::Number: return std::floor(v.number()) == v.number() ? "integer" : "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  return {};
}

std::string shortText(const json::Value& v) {
  std::string t = json::writeSorted(v, false);
  if (t.size() > kMaxFoundText) t = t.substr(0, kMaxFoundText) + "…";
  return t;
}

// integer needs a whole number, number takes any number; other names are compared with kindName,
// so null and boolean match their kinds and a name kindName never returns matches nothing.
bool hasType(const json::Value& v, std::string_view type) {
  if (type == "integer") return v.kind == json::Kind::Number && std::floor(v.number()) == v.number();
  if (type == "number") return v.kind == json::Kind::Number;
  return kindName(v) == type || (type == "string" && v.kind == json::Kind::String) ||
         (type == "object" && v.kind == json::Kind::Object) || (type == "array" && v.kind == json::Kind::Array);
}

// A string shorter than n fails, so the format checks can test fields at fixed offsets.
bool digits(std::string_view s, size_t n) {
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The formats checked; any other is taken as given.
bool fitsFormat(std::string_view format, std::string_view s) {
  // Only the shape is checked, so month and day ranges are not.
  auto date = [](std::string_view d) {
    return d.size() == 10 && digits(d, 4) && d[4] == '-' && digits(d.substr(5), 2) && d[7] == '-' &&
           digits(d.substr(8), 2);
  };
  if (format == "date") return date(s);
  // A date, a T of either case and hh:mm:ss are checked; whatever follows the seconds is not.
  if (format == "date-time")
    return s.size() >= 20 && date(s.substr(0, 10)) && (s[10] == 'T' || s[10] == 't') && digits(s.substr(11), 2) &&
           s[13] == ':' && digits(s.substr(14), 2) && s[16] == ':' && digits(s.substr(17), 2);
  // Exactly one @, with at least one character on each side.
  if (format == "email") {
    size_t at = s.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < s.size() && s.find('@', at + 1) == std::string_view::npos;
  }
  // Dashes at offsets 8, 13, 18 and 23 and hexadecimal digits of either case everywhere else.
  if (format == "uuid") {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return false;
      if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  }
  return true;
}

// Appends problems to a borrowed out_; steps_ is borrowed too, so the scratch Validators of
// fitting draw on the same step budget.
class Validator {
 public:
  Validator(const convert::OpenAPIDescription& d, std::vector<Problem>& out, size_t& steps)
      : d_(d), out_(out), steps_(steps) {}

  void check(const json::Value* raw, const json::Value& v, const std::string& path, int depth) {
    const json::Value* s = d_.resolve(raw);
    // Past the step, depth or problem limits the rest of the value is not checked and adds no
    // problem.
    if (!s || ++steps_ > kMaxSteps || depth > kMaxDepth || out_.size() >= kMaxProblems) return;
    // true accepts anything; false refuses everything with expected "nothing".
    if (s->kind == json::Kind::Bool) {
      if (!s->boolean()) add(path, "nothing", shortText(v));
      return;
    }
    if (s->kind != json::Kind::Object) return;
    // An allowed null skips every other check, enum and combinations included.
    if (v.kind == json::Kind::Null && nullAllowed(s)) return;
    // A wrong type, const or enum ends the checks at this level, so one mismatch is reported once.
    if (!typeFits(s, v, path)) return;
    if (!enumFits(s, v, path)) return;
    if (v.kind == json::Kind::String) stringFits(s, std::string(v.text()), path);
    if (v.kind == json::Kind::Number) numberFits(s, v.number(), path);
    if (v.kind == json::Kind::Array) arrayFits(s, v, path, depth);
    if (v.kind == json::Kind::Object) objectFits(s, v, path, depth);
    combinations(s, v, path, depth);
  }

 private:
  // Checked again because one call to check can add several problems.
  void add(const std::string& path, std::string expected, std::string found) {
    if (out_.size() < kMaxProblems) out_.push_back({path, std::move(expected), std::move(found)});
  }

  // nullable (3.0), x-nullable (Swagger 2.0), "null" in a 3.1 type list, or type "null" alone.
  static bool nullAllowed(const json::Value* s) {
    if (flag(s, "nullable") || flag(s, "x-nullable")) return true;
    for (const auto& t : elements(get(s, "type")))
      if (t.kind == json::Kind::String && t.text() == "null") return true;
    return textOf(get(s, "type")) == "null";
  }

  // Non-string entries are ignored and no type accepts any kind. For ["string", "integer"] and
  // true, expected reads "string or integer", found "boolean".
  bool typeFits(const json::Value* s, const json::Value& v, const std::string& path) {
    const json::Value* t = get(s, "type");
    std::vector<std::string> types;
    if (t && t->kind == json::Kind::String) types.emplace_back(t->text());
    for (const auto& e : elements(t))
      if (e.kind == json::Kind::String) types.emplace_back(e.text());
    if (types.empty()) return true;
    for (const auto& type : types)
      if (hasType(v, type)) return true;
    std::string expected = types[0];
    for (size_t i = 1; i < types.size(); ++i) expected += " or " + types[i];
    add(path, expected, kindName(v));
    return false;
  }

  bool enumFits(const json::Value* s, const json::Value& v, const std::string& path) {
    // Compared by sorted JSON text, so objects with the same members in another order are equal; a
    // const mismatch skips enum.
    std::string text = json::writeSorted(v, false);
    if (const json::Value* c = get(s, "const"); c && json::writeSorted(*c, false) != text) {
      add(path, json::writeSorted(*c, false), shortText(v));
      return false;
    }
    const json::Value* e = get(s, "enum");
    if (!e || e->kind != json::Kind::Array) return true;
    std::string listed;
    for (const auto& one : e->items()) {
      std::string t = json::writeSorted(one, false);
      if (t == text) return true;
      listed += (listed.empty() ? "" : ", ") + t;
    }
    add(path, "one of " + listed, shortText(v));
    return false;
  }

  void stringFits(const json::Value* s, const std::string& text, const std::string& path) {
    // Length in characters as utf8Length counts them; each check reports on its own, so one string
    // can give three problems.
    double length = static_cast<double>(utf8Length(text));
    if (auto least = numberAt(s, "minLength"); least && length < *least)
      add(path, "at least " + json::writeSorted(json::Value::numberOf(*least), false) + " characters",
          std::to_string(static_cast<int64_t>(length)) + " characters");
    if (auto most = numberAt(s, "maxLength"); most && length > *most)
      add(path, "at most " + json::writeSorted(json::Value::numberOf(*most), false) + " characters",
          std::to_string(static_cast<int64_t>(length)) + " characters");
    // An empty format is skipped, and fitsFormat accepts formats it does not know.
    std::string format = textOf(get(s, "format"));
    if (!format.empty() && !fitsFormat(format, text))
      add(path, "a string of format " + format, shortText(json::Value::string(text)));
  }

  void numberFits(const json::Value* s, double n, const std::string& path) {
    Bounds b = boundsOf(s);
    auto num = [](double d) { return json::writeSorted(json::Value::numberOf(d), false); };
    if (b.lo && (n < *b.lo || (b.loExclusive && n == *b.lo)))
      add(path, (b.loExclusive ? "more than " : "at least ") + num(*b.lo), num(n));
    if (b.hi && (n > *b.hi || (b.hiExclusive && n == *b.hi)))
      add(path, (b.hiExclusive ? "less than " : "at most ") + num(*b.hi), num(n));
    if (auto m = numberAt(s, "multipleOf"); m && *m > 0) {
      // Tested on the quotient with a tolerance: 0.3 / 0.1 gives 2.9999999999999996, within 1e-9
      // of 3, so 0.3 passes as a multiple of 0.1.
      double q = n / *m;
      if (std::fabs(q - std::round(q)) > 1e-9) add(path, "a multiple of " + num(*m), num(n));
    }
  }

  void arrayFits(const json::Value* s, const json::Value& v, const std::string& path, int depth) {
    double n = static_cast<double>(v.items().size());
    if (auto least = numberAt(s, "minItems"); least && n < *least)
      add(path, "at least " + std::to_string(static_cast<int64_t>(*least)) + " items",
          std::to_string(v.items().size()));
    if (auto most = numberAt(s, "maxItems"); most && n > *most)
      add(path, "at most " + std::to_string(static_cast<int64_t>(*most)) + " items", std::to_string(v.items().size()));
    // Compared by sorted JSON text; only the first repeat is reported.
    if (flag(s, "uniqueItems")) {
      std::set<std::string> seen;
      for (const auto& e : v.items())
        if (!seen.insert(json::writeSorted(e, false)).second) {
          add(path, "unique items", shortText(e) + " twice");
          break;
        }
    }
    const json::Value* items = get(s, "items");
    if (!items) return;
    // Each item is checked with its index in the path, as path[2], until the problem limit.
    for (size_t i = 0; i < v.items().size() && out_.size() < kMaxProblems; ++i)
      check(items, v.items()[i], path + "[" + std::to_string(i) + "]", depth + 1);
  }

  void objectFits(const json::Value* s, const json::Value& v, const std::string& path, int depth) {
    for (const auto& r : elements(get(s, "required")))
      if (r.kind == json::Kind::String && !get(&v, r.text()))
        add(path + "." + std::string(r.text()), "a value", "none");
    const json::Value* props = get(s, "properties");
    const json::Value* extra = get(s, "additionalProperties");
    for (size_t i = 0; i < v.keys().size() && out_.size() < kMaxProblems; ++i) {
      std::string at = path + "." + v.keys()[i].str();
      // A declared property is checked against its schema; an undeclared one is refused when
      // additionalProperties is false, checked against it when it is a schema, accepted otherwise.
      if (const json::Value* p = get(props, v.keys()[i])) {
        check(p, v.items()[i], at, depth + 1);
      } else if (extra && extra->kind == json::Kind::Bool && !extra->boolean()) {
        add(at, "no such property", shortText(v.items()[i]));
      } else if (extra && extra->kind == json::Kind::Object) {
        check(extra, v.items()[i], at, depth + 1);
      }
    }
    // Every key counts, declared or not.
    double n = static_cast<double>(v.keys().size());
    if (auto least = numberAt(s, "minProperties"); least && n < *least)
      add(path, "at least " + std::to_string(static_cast<int64_t>(*least)) + " properties",
          std::to_string(v.keys().size()));
    if (auto most = numberAt(s, "maxProperties"); most && n > *most)
      add(path, "at most " + std::to_string(static_cast<int64_t>(*most)) + " properties",
          std::to_string(v.keys().size()));
  }

  // How many of alternatives v fits.
  size_t fitting(std::span<const json::Value> alternatives, const json::Value& v, const std::string& path, int depth) {
    size_t n = 0;
    for (const auto& alt : alternatives) {
      // Each alternative's problems go to a scratch list and never reach out_; only whether there
      // were any counts.
      std::vector<Problem> scratch;
      Validator(d_, scratch, steps_).check(&alt, v, path, depth + 1);
      n += scratch.empty();
    }
    return n;
  }

  void combinations(const json::Value* s, const json::Value& v, const std::string& path, int depth) {
    for (const auto& part : elements(get(s, "allOf"))) check(&part, v, path, depth + 1);
    if (auto any = elements(get(s, "anyOf")); !any.empty() && fitting(any, v, path, depth) == 0)
      add(path, "a value of one of " + std::to_string(any.size()) + " schemas (anyOf)", shortText(v));
    if (auto one = elements(get(s, "oneOf")); !one.empty()) {
      size_t n = fitting(one, v, path, depth);
      // Fails on none and on more than one; with two fitting, found reads "a value of 2".
      if (n != 1)
        add(path, "a value of exactly one of " + std::to_string(one.size()) + " schemas (oneOf)",
            n == 0 ? shortText(v) : "a value of " + std::to_string(n));
    }
    // The single not schema is viewed as a one-element span; the value fails when it fits it.
    if (const json::Value* no = get(s, "not"); no && fitting(std::span<const json::Value>(no, 1), v, path, depth) == 1)
      add(path, "a value the \"not\" schema refuses", shortText(v));
  }

  const convert::OpenAPIDescription& d_;
  std::vector<Problem>& out_;
  size_t& steps_;
};

}  // namespace

// A new Generator per call gives each value a fresh budget and cycle stack; an unmeetable schema
// gives JSON null.
json::Value generate(const convert::OpenAPIDescription& d, const json::Value* schema) {
  return Generator(d).value(schema, 0).value_or(json::Value{});
}

// Problems already in out count toward the limit of 50, since check compares out's whole size.
void validate(const convert::OpenAPIDescription& d, const json::Value* schema, const json::Value& v,
              const std::string& path, std::vector<Problem>& out) {
  size_t steps = 0;
  Validator(d, out, steps).check(schema, v, path, 0);
}

}  // namespace quorbel::mock
