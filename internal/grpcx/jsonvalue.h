#pragma once
// A small JSON tree for the texts this package rewrites: templates, and
// replies re-written with sorted keys.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorbel::grpcx {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;               // strings
  std::vector<std::string> keys;  // objects: the key of each item
  std::vector<JsonValue> items;   // array elements or object values

  static JsonValue object() { return of(Kind::Object); }
  static JsonValue array() { return of(Kind::Array); }
  static JsonValue string(std::string s) {
    JsonValue v = of(Kind::String);
    v.text = std::move(s);
    return v;
  }
  static JsonValue numberOf(double d) {
    JsonValue v = of(Kind::Number);
    v.number = d;
    return v;
  }
  static JsonValue boolOf(bool b) {
    JsonValue v = of(Kind::Bool);
    v.boolean = b;
    return v;
  }
  static JsonValue of(Kind k) {
    JsonValue v;
    v.kind = k;
    return v;
  }

  // Objects: the value under key (the last one when it repeats), or nullptr.
  JsonValue* find(std::string_view key);
  // Objects: sets key, replacing an earlier value under the same key.
  void set(std::string key, JsonValue value);
};

// Reads one JSON value; a key that appears twice keeps its later value.
Result<JsonValue> parseJson(std::string_view text);

// Two-space indented form with the keys of every object in byte order,
// strings escaped as everywhere in this system (< > & as \u escapes) and
// numbers in their shortest round-trip form.
std::string writeSortedJson(const JsonValue& v);

}  // namespace quorbel::grpcx
