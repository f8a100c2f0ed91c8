#pragma once
// A JSON tree, for texts that are read whole and written back: request
// variables, gRPC messages and templates. Objects keep their members in the
// order read; writing sorts them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/json.h"

namespace quorbel::json {

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;               // strings
  std::vector<std::string> keys;  // objects: the key of each item
  std::vector<Value> items;       // array elements or object values

  static Value object() { return of(Kind::Object); }
  static Value array() { return of(Kind::Array); }
  static Value string(std::string s) {
    Value v = of(Kind::String);
    v.text = std::move(s);
    return v;
  }
  static Value numberOf(double d) {
    Value v = of(Kind::Number);
    v.number = d;
    return v;
  }
  static Value boolOf(bool b) {
    Value v = of(Kind::Bool);
    v.boolean = b;
    return v;
  }
  static Value of(Kind k) {
    Value v;
    v.kind = k;
    return v;
  }

  // Objects: the value under key (the last one when it repeats), or nullptr.
  Value* find(std::string_view key);
  // Objects: sets key, replacing an earlier value under the same key.
  void set(std::string key, Value value);
};

// Reads the JSON value at the start of text (white space before it is
// fine); *end, when given, gets the offset just past it, and what follows is
// the caller's affair; on a failure it gets the offset where reading
// stopped. Numbers are read as doubles: one beyond their range
// fails ("number 1e400 is out of range"), one below it reads as zero.
// Nesting is bounded by kMaxNesting, as for every reader.
Result<Value> parseValue(std::string_view text, size_t* end = nullptr);

// The JSON text of v with the members of every object in byte order of
// their keys, a repeated key once with its later value; compact, or
// two-space indented when pretty. Strings and numbers are written as
// everywhere else (see appendString and appendNumber).
std::string writeSorted(const Value& v, bool pretty);

}  // namespace quorbel::json
