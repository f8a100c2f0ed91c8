#include "json/value.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace quorbel::json {

namespace {

Status readNumber(Reader& r, Value& out) {
  auto lit = r.readNumber();
  if (!lit) return std::unexpected(lit.error());
  double d = 0;
  auto [ptr, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), d);
  if (ec == std::errc() && ptr == lit->data() + lit->size()) {
    out.kind = Kind::Number;
    out.number = d;
    return {};
  }
  // Out of range either way: strtod tells overflow, which fails, from a
  // value below the smallest double, which reads as zero.
  std::string text(*lit);
  errno = 0;
  d = std::strtod(text.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(d)) return fail("number " + text + " is out of range");
  out.kind = Kind::Number;
  out.number = d;
  return {};
}

// Reads a tree into fresh (null) values, setting only what each kind uses;
// members are moved into place, never copied.
class TreeReader {
 public:
  explicit TreeReader(Reader& r) : r_(r) {}

  Status read(Value& out) {
    auto kind = r_.peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
      case Kind::Null: return r_.readNull();
      case Kind::Bool: {
        auto b = r_.readBool();
        if (!b) return std::unexpected(b.error());
        out.kind = Kind::Bool;
        out.boolean = *b;
        return {};
      }
      case Kind::Number: return readNumber(r_, out);
      case Kind::String: {
        auto s = r_.readString();
        if (!s) return std::unexpected(s.error());
        out.kind = Kind::String;
        out.text = std::move(*s);
        return {};
      }
      case Kind::Array: return readArray(out);
      case Kind::Object: return readObject(out);
    }
    return {};
  }

 private:
  Status readArray(Value& out) {
    out.kind = Kind::Array;
    if (auto st = r_.beginArray(); !st) return st;
    while (true) {
      auto more = r_.nextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto st = read(out.items.emplace_back()); !st) return st;
    }
  }

  Status readObject(Value& out) {
    out.kind = Kind::Object;
    if (auto st = r_.beginObject(); !st) return st;
    std::string key;
    while (true) {
      auto more = r_.nextKey(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      Value v;
      if (auto st = read(v); !st) return st;
      out.keys.push_back(std::move(key));
      out.items.push_back(std::move(v));
    }
  }

  Reader& r_;
};

void writeValue(Writer& w, const Value& v) {
  switch (v.kind) {
    case Kind::Null: w.null(); return;
    case Kind::Bool: w.boolean(v.boolean); return;
    case Kind::Number: w.number(v.number); return;
    case Kind::String: w.string(v.text); return;
    case Kind::Array:
      w.beginArray();
      for (const auto& e : v.items) writeValue(w, e);
      w.endArray();
      return;
    case Kind::Object: {
      std::vector<size_t> order(v.keys.size());
      std::iota(order.begin(), order.end(), size_t{0});
      // std::string compares as unsigned bytes, which is the order wanted;
      // the sort is stable so that of repeated keys the last one is kept.
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v.keys[a] < v.keys[b]; });
      w.beginObject();
      for (size_t n = 0; n < order.size(); ++n) {
        size_t i = order[n];
        if (n + 1 < order.size() && v.keys[order[n + 1]] == v.keys[i]) continue;
        w.key(v.keys[i]);
        writeValue(w, v.items[i]);
      }
      w.endObject();
      return;
    }
  }
}

}  // namespace

Value* Value::find(std::string_view key) {
  for (size_t i = keys.size(); i-- > 0;)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

void Value::set(std::string key, Value value) {
  if (Value* old = find(key)) {
    *old = std::move(value);
    return;
  }
  keys.push_back(std::move(key));
  items.push_back(std::move(value));
}

Result<Value> parseValue(std::string_view text, size_t* end) {
  Reader r(text);
  if (auto st = r.expectValue(); !st) return std::unexpected(st.error());
  Value v;
  auto st = TreeReader(r).read(v);
  if (end) *end = r.offset();
  if (!st) return std::unexpected(st.error());
  return v;
}

std::string writeSorted(const Value& v, bool pretty) {
  Writer w(pretty);
  writeValue(w, v);
  return w.take();
}

}  // namespace quorbel::json
