#pragma once
// Looking things up in a JSON tree of a description. Internal to the package.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace quorbel::mock {

// The member under key of an object (the last when it repeats); nullptr
// for a missing key or a value that is not an object.
inline const json::Value* get(const json::Value* v, std::string_view key) {
  if (!v || v->kind != json::Kind::Object) return nullptr;
  for (size_t i = v->keys().size(); i-- > 0;)
    if (v->keys()[i] == key) return &v->items()[i];
  return nullptr;
}

// The text of a string; "" for anything else.
inline std::string textOf(const json::Value* v) {
  return v && v->kind == json::Kind::String ? std::string(v->text()) : std::string();
}

// The elements of an array; none for anything else.
inline std::span<const json::Value> elements(const json::Value* v) {
  return v && v->kind == json::Kind::Array ? v->items() : std::span<const json::Value>();
}

// The JSON type a schema names: the first of a list that is not "null",
// or what its keywords imply; "" for none.
inline std::string typeOf(const json::Value* s) {
  const json::Value* t = get(s, "type");
  if (t && t->kind == json::Kind::Array) {
    for (const auto& e : t->items())
      if (e.kind == json::Kind::String && e.text() != "null") return std::string(e.text());
    return t->items().empty() ? "" : "null";
  }
  if (t && t->kind == json::Kind::String) return std::string(t->text());
  if (get(s, "properties") || get(s, "additionalProperties") || get(s, "required")) return "object";
  if (get(s, "items")) return "array";
  return {};
}

// Code points of a UTF-8 text (an invalid byte counts as one).
inline size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace quorbel::mock
