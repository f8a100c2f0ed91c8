/*
 * Evaluates a request's assertions and captures against a received response. Subjects turns a
 * subject such as "status", "header:..." or "json:..." into an Actual, caching the parsed JSON
 * body for later json: and count: subjects. decide applies an op to that Actual and the expected
 * text. checkWith records the Actual's text form and the outcome or error in an AssertionResult.
 * evaluate runs enabled assertions, then captures over one shared Subjects, reports failed
 * captures as extra results, and turns exceptions into error results rather than letting them
 * escape.
 */
#include "checks/checks.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/ascii.h"
#include "common/base64.h"
#include "json/value.h"
#include "jsonpath/jsonpath.h"

namespace quorbel::checks {

namespace {

// What a subject selects: nothing, a number, a text, or a JSON node.
struct Actual {
  // None means nothing was selected: a missing header, an empty body or error, or a JSON query
  // with no match; exists and notExists test for it.
  enum class Kind { None, Number, Text, Json } kind = Kind::None;
  double number = 0;
  std::string text;
  json::Value node;
};

Actual numberOf(double d) {
  Actual a;
  a.kind = Actual::Kind::Number;
  a.number = d;
  return a;
}

// Empty texts (no body, no error) count as nothing selected.
Actual textOf(std::string s, bool emptyIsNone) {
  Actual a;
  // Only error and body pass emptyIsNone, so an empty status text or header value still counts as
  // selected text.
  if (emptyIsNone && s.empty()) return a;
  a.kind = Actual::Kind::Text;
  a.text = std::move(s);
  return a;
}

std::string numberText(double d) {
  std::string out;
  json::appendNumber(out, d);
  return out;
}

// A string node's text is the string itself; other nodes are compact JSON.
std::string textForm(const Actual& a) {
  switch (a.kind) {
    case Actual::Kind::None: return "";
    case Actual::Kind::Number: return numberText(a.number);
    case Actual::Kind::Text: return a.text;
    case Actual::Kind::Json:
      // A JSON string node yields its bare text without quotes, while numbers, booleans, null and
      // containers use compact JSON.
      return a.node.kind == json::Kind::String ? std::string(a.node.text()) : json::writeSorted(a.node, false);
  }
  return "";
}

std::string typeName(const Actual& a) {
  if (a.kind == Actual::Kind::Number) return "number";
  if (a.kind == Actual::Kind::Text) return "string";
  // None never reaches here, because decide rejects it before isType.
  switch (a.node.kind) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "boolean";
    case json::Kind::Number: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  return "";
}

// A whole text that is a JSON number (white space around it allowed).
std::optional<double> parseNumber(std::string_view s) {
  s = trimASCIISpace(s);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double d = 0;
  // from_chars must consume the whole trimmed text and give a finite value: " 42 " gives 42, while
  // "42px", "nan" and out-of-range "1e999" give nullopt.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// A whole text that is JSON.
std::optional<json::Document> parseJSON(std::string_view s) {
  size_t end = 0;
  auto v = json::parseValue(s, &end);
  // Only white space may follow the value, so "[1] x" is not JSON here.
  if (!v || !trimASCIISpace(s.substr(end)).empty()) return std::nullopt;
  return std::move(*v);
}

// Members of an object by key, the last one when a key repeats.
std::unordered_map<std::string_view, const json::Value*> membersOf(const json::Value& v) {
  std::unordered_map<std::string_view, const json::Value*> m;
  // A later duplicate key overwrites the earlier entry.
  for (size_t i = 0; i < v.keys().size(); ++i) m[v.keys()[i]] = &v.items()[i];
  return m;
}

bool deepEqual(const json::Value& a, const json::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return a.boolean() == b.boolean();
    case json::Kind::Number: return a.number() == b.number();
    case json::Kind::String: return a.text() == b.text();
    case json::Kind::Array:
      if (a.items().size() != b.items().size()) return false;
      for (size_t i = 0; i < a.items().size(); ++i)
        if (!deepEqual(a.items()[i], b.items()[i])) return false;
      return true;
    case json::Kind::Object: {
      auto ma = membersOf(a);
      auto mb = membersOf(b);
      // Objects compare by distinct keys regardless of member order, while arrays compare element
      // by element in order.
      if (ma.size() != mb.size()) return false;
      for (const auto& [k, v] : ma) {
        auto it = mb.find(k);
        if (it == mb.end() || !deepEqual(*v, *it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// The expected value as JSON when it reads as JSON, else as a string.
json::Document expectedJSON(std::string_view value) {
  if (auto v = parseJSON(value)) return std::move(*v);
  // Text that is not JSON compares as a JSON string, so "abc" and "\"abc\"" both expect the string
  // abc.
  return json::Document(json::Value::string(value));
}

class Subjects {
 public:
  explicit Subjects(const model::Response& resp) : resp_(resp) {}

  Result<Actual> select(std::string_view subject) {
    if (subject == "status") return numberOf(static_cast<double>(resp_.Status));
    if (subject == "statusText") return textOf(resp_.StatusText, false);
    if (subject == "durationMs") return numberOf(resp_.Timings.TotalMs);
    if (subject == "size") return numberOf(static_cast<double>(resp_.Size));
    if (subject == "error") return textOf(resp_.Error, true);
    if (subject == "body") return textOf(bodyText(), true);
    // The part after the prefix is the header name or the JSON query, e.g. "header:Content-Type".
    if (subject.starts_with("header:")) return header(subject.substr(7));
    if (subject.starts_with("json:")) return nodes(subject.substr(5), false);
    // count: yields the number of matches, so a query matching nothing gives 0 rather than nothing
    // selected.
    if (subject.starts_with("count:")) return nodes(subject.substr(6), true);
    return fail("unknown subject " + quote(subject));
  }

 private:
  // The whole captured body: the text form may hold only its start.
  std::string bodyText() const {
    // BodyText is used when it holds the whole body or when there is no base64 copy; otherwise the
    // base64 copy is decoded, and a failed decode gives an empty body.
    bool textIsWhole = resp_.BodyText.size() == static_cast<size_t>(resp_.Size);
    if ((!resp_.BodyText.empty() && textIsWhole) || resp_.BodyBase64.empty()) return resp_.BodyText;
    auto raw = base64Decode(resp_.BodyBase64);
    return raw ? std::move(*raw) : std::string();
  }

  // A body cut at the capture bound is not the body the server sent.
  bool cutAtCapture() const {
    // Size is compared with the capture bound, so a body truncated below it is still parsed.
    return resp_.BodyTruncated && static_cast<size_t>(resp_.Size) >= model::kMaxCapturedBodyBytes;
  }

  Actual header(std::string_view name) const {
    if (resp_.Headers) {
      for (const auto& h : *resp_.Headers)
        if (equalFoldASCII(h.Key, name)) return textOf(h.Value, false);
    }
    return Actual{};
  }

  Result<Actual> nodes(std::string_view query, bool count) {
    auto path = jsonpath::Path::parse(query);
    // A bad query fails before the body is read.
    if (!path) return std::unexpected(path.error());
    if (!body_) {
      if (cutAtCapture()) return fail("body larger than 64 MiB: too large to check");
      auto parsed = json::parseValue(bodyText());
      if (!parsed) return wrap("body is not JSON", parsed.error());
      // Only a successful parse is cached, so a body that is not JSON is parsed again for each
      // json: or count: subject.
      body_ = std::move(*parsed);
    }
    auto found = path->select(*body_);
    if (!found) return std::unexpected(found.error());
    auto& selected = *found;
    if (count) return numberOf(static_cast<double>(selected.size()));
    if (selected.empty()) return Actual{};
    Actual a;
    a.kind = Actual::Kind::Json;
    // One match compares as that node itself, not as a one-element array.
    if (selected.size() == 1) {
      a.node = *selected[0];
      return a;
    }
    // Several nodes compare as the array of them.
    a.node = json::Value::array();
    // Copies keep the order select returned, which matters for eq against an expected array.
    for (const json::Value* n : selected) a.node.push(*n);
    return a;
  }

  const model::Response& resp_;
  std::optional<json::Document> body_;
};

Result<double> numberOfActual(const Actual& a) {
  if (a.kind == Actual::Kind::Number) return a.number;
  // A JSON string node is not converted to a number, while plain text such as a header value "12"
  // is parsed.
  if (a.kind == Actual::Kind::Json && a.node.kind == json::Kind::Number) return a.node.number();
  if (a.kind == Actual::Kind::Text) {
    if (auto d = parseNumber(a.text)) return *d;
  }
  return fail("actual value is not a number");
}

Result<double> expectedNumber(std::string_view value) {
  if (auto d = parseNumber(value)) return *d;
  return fail("expected value " + quote(value) + " is not a number");
}

Result<bool> equals(const Actual& a, std::string_view value) {
  if (a.kind == Actual::Kind::Number) {
    auto want = expectedNumber(value);
    if (!want) return std::unexpected(want.error());
    // Numbers compare with ==, so status 200 equals both "200" and "200.0".
    return a.number == *want;
  }
  if (a.kind == Actual::Kind::Json) {
    // Compares deeply when the expected text is JSON; otherwise it compares text forms, so a JSON
    // string "abc" equals the bare value abc.
    if (auto want = parseJSON(value)) return deepEqual(a.node, *want);
  }
  return textForm(a) == value;
}

Result<bool> ordered(const Actual& a, std::string_view op, std::string_view value) {
  auto want = expectedNumber(value);
  if (!want) return std::unexpected(want.error());
  auto got = numberOfActual(a);
  if (!got) return std::unexpected(got.error());
  if (op == "gt") return *got > *want;
  if (op == "gte") return *got >= *want;
  if (op == "lt") return *got < *want;
  // Only lte reaches this line, since decide passes just the four ordering ops.
  return *got <= *want;
}

bool contains(const Actual& a, std::string_view value) {
  // Arrays test for an element deep-equal to the expected value, objects for a member key, and
  // everything else for a substring of the text form.
  if (a.kind == Actual::Kind::Json && a.node.kind == json::Kind::Array) {
    json::Document want = expectedJSON(value);
    for (const auto& item : a.node.items())
      if (deepEqual(item, want)) return true;
    return false;
  }
  if (a.kind == Actual::Kind::Json && a.node.kind == json::Kind::Object) return membersOf(a.node).contains(value);
  return textForm(a).find(value) != std::string::npos;
}

Result<bool> matches(const Actual& a, std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // The pattern is compiled on every check; PartialMatch succeeds on a match anywhere, so a
  // whole-text match needs anchors.
  RE2 re(pattern, opts);
  if (!re.ok()) return fail("bad pattern: " + re.error());
  return RE2::PartialMatch(textForm(a), re);
}

bool knownType(std::string_view t) {
  return t == "string" || t == "number" || t == "boolean" || t == "null" || t == "array" || t == "object";
}

// Whether the op holds; an error when it cannot be decided.
Result<bool> decide(const Actual& a, std::string_view op, std::string_view value) {
  // exists and notExists are decided before the None check; an unknown op fails next, and every
  // other op fails on nothing selected.
  if (op == "exists") return a.kind != Actual::Kind::None;
  if (op == "notExists") return a.kind == Actual::Kind::None;
  bool known = op == "eq" || op == "neq" || op == "gt" || op == "gte" || op == "lt" || op == "lte" ||
               op == "contains" || op == "notContains" || op == "startsWith" || op == "endsWith" || op == "matches" ||
               op == "isType";
  if (!known) return fail("unknown op " + quote(op));
  if (a.kind == Actual::Kind::None) return fail("nothing selected");
  if (op == "eq" || op == "neq") {
    auto eq = equals(a, value);
    if (!eq) return eq;
    return op == "eq" ? *eq : !*eq;
  }
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") return ordered(a, op, value);
  if (op == "contains") return contains(a, value);
  if (op == "notContains") return !contains(a, value);
  if (op == "startsWith") return textForm(a).starts_with(value);
  if (op == "endsWith") return textForm(a).ends_with(value);
  if (op == "matches") return matches(a, value);
  // Only isType is left, and the accepted names are those typeName returns.
  if (!knownType(value)) return fail("unknown type " + quote(value));
  return typeName(a) == value;
}

std::string shortened(std::string s) {
  if (s.size() <= kMaxActualBytes) return s;
  size_t cut = kMaxActualBytes;
  // Back to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s.append("\xE2\x80\xA6");
}

model::AssertionResult checkWith(Subjects& subjects, const model::Assertion& a) {
  model::AssertionResult r{.Subject = a.Subject, .Op = a.Op, .Value = a.Value};
  auto actual = subjects.select(a.Subject);
  if (!actual) {
    r.Error = actual.error().message;
    return r;
  }
  // Actual is recorded before deciding, so a result whose op fails still shows what was selected.
  r.Actual = shortened(textForm(*actual));
  auto ok = decide(*actual, a.Op, a.Value);
  if (!ok) {
    r.Error = ok.error().message;
    return r;
  }
  r.Passed = *ok;
  return r;
}

std::vector<model::AssertionResult> runAssertions(Subjects& subjects, const model::Request& req) {
  std::vector<model::AssertionResult> out;
  if (!req.Assertions) return out;
  for (const auto& a : *req.Assertions)
    if (a.Enabled) out.push_back(checkWith(subjects, a));
  return out;
}

void runCaptures(Subjects& subjects, const model::Request& req, std::vector<model::AssertionResult>& results,
                 std::vector<model::KV>& captured) {
  if (!req.Captures) return;
  for (const auto& c : *req.Captures) {
    // Disabled captures and those without a variable name are skipped silently.
    if (!c.Enabled || c.Variable.empty()) continue;
    auto actual = subjects.select(c.Subject);
    std::string problem;
    if (!actual)
      problem = actual.error().message;
    else if (actual->kind == Actual::Kind::None)
      problem = "nothing selected";
    if (problem.empty()) {
      // The captured value is the same unshortened text form that assertions compare.
      captured.push_back({.Enabled = true, .Key = c.Variable, .Value = textForm(*actual)});
      continue;
    }
    // A failed capture appears among the results with op "capture" and the variable name as its
    // value.
    results.push_back({.Subject = c.Subject,
                       .Op = "capture",
                       .Value = c.Variable,
                       .Error = "capture " + c.Variable + ": " + problem});
  }
}

}  // namespace

model::AssertionResult check(const model::Assertion& a, const model::Response& resp) {
  // Each call builds its own Subjects, so the body is parsed again for every assertion checked
  // this way.
  Subjects subjects(resp);
  try {
    return checkWith(subjects, a);
  } catch (const std::exception& e) {
    // RE2 and the containers may throw (allocation); a check fails instead.
    return {.Subject = a.Subject, .Op = a.Op, .Value = a.Value, .Error = e.what()};
  }
}

void evaluate(const model::Request& req, model::Response& resp) {
  bool any = (req.Assertions && !req.Assertions->empty()) || (req.Captures && !req.Captures->empty());
  // With nothing to run, the response is left untouched.
  if (!any) return;
  Subjects subjects(resp);
  std::vector<model::AssertionResult> results;
  std::vector<model::KV> captured;
  try {
    results = runAssertions(subjects, req);
    runCaptures(subjects, req, results, captured);
  } catch (const std::exception& e) {
    // An exception inside runAssertions discards its results, while one during captures keeps the
    // assertions and capture outcomes gathered so far; either way, one error result is added.
    results.push_back({.Subject = "", .Op = "", .Value = "", .Error = std::string("checks: ") + e.what()});
  }
  if (!results.empty()) resp.Assertions = std::move(results);
  if (!captured.empty()) resp.Captures = std::move(captured);
}

bool allPassed(const model::Response& resp) {
  // A response with no assertion results counts as passed.
  if (!resp.Assertions) return true;
  for (const auto& r : *resp.Assertions)
    if (!r.Passed) return false;
  return true;
}

}  // namespace quorbel::checks
