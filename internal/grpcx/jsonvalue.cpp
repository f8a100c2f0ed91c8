/*
 * Parses JSON text into a JsonValue tree and writes such a tree back out with object keys sorted.
 * parseJson checks that a value is present, then readInto recurses on the reader's peeked kind.
 * Object members are kept in arrival order in the parallel keys and items vectors, repeated keys
 * included. writeSortedJson walks the tree with writeValue, which sorts each object's members and
 * writes only the last of any repeated key; find and set likewise treat the last occurrence as the
 * live one.
 */
#include "grpcx/jsonvalue.h"

#include <algorithm>
#include <numeric>

#include "json/json.h"

namespace quorbel::grpcx {

namespace {

Status readInto(json::Reader& r, JsonValue& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    // Only the kind is set for null; the reader still has to consume the literal, which the
    // returned status reports on.
    case json::Kind::Null: out.kind = JsonValue::Kind::Null; return r.readNull();
    case json::Kind::Bool: {
      auto b = r.readBool();
      if (!b) return std::unexpected(b.error());
      out = JsonValue::boolOf(*b);
      return {};
    }
    case json::Kind::Number: {
      auto lit = r.readNumber();
      if (!lit) return std::unexpected(lit.error());
      // Every number becomes a double, so integers beyond 2^53 may lose precision on the way back
      // out.
      auto d = json::parseFloat(*lit, "");
      if (!d) return std::unexpected(d.error());
      out = JsonValue::numberOf(*d);
      return {};
    }
    case json::Kind::String: {
      auto s = r.readString();
      if (!s) return std::unexpected(s.error());
      out = JsonValue::string(std::move(*s));
      return {};
    }
    case json::Kind::Array: {
      out = JsonValue::array();
      if (auto st = r.beginArray(); !st) return st;
      while (true) {
        auto more = r.nextElement();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        // The element is appended first and then filled in place, so on a read error the array
        // keeps a partial last item; the error is returned anyway.
        out.items.emplace_back();
        if (auto st = readInto(r, out.items.back()); !st) return st;
      }
    }
    case json::Kind::Object: {
      out = JsonValue::object();
      if (auto st = r.beginObject(); !st) return st;
      std::string key;
      while (true) {
        auto more = r.nextKey(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        JsonValue v;
        if (auto st = readInto(r, v); !st) return st;
        // The key buffer is reused by nextKey, so it is copied here; the member is added only
        // after its value has been read without error.
        out.keys.push_back(key);
        out.items.push_back(std::move(v));
      }
    }
  }
  return {};
}

void writeValue(json::Writer& w, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: w.null(); return;
    case JsonValue::Kind::Bool: w.boolean(v.boolean); return;
    case JsonValue::Kind::Number: w.number(v.number); return;
    case JsonValue::Kind::String: w.string(v.text); return;
    case JsonValue::Kind::Array:
      w.beginArray();
      for (const auto& e : v.items) writeValue(w, e);
      w.endArray();
      return;
    case JsonValue::Kind::Object: {
      std::vector<size_t> order(v.keys.size());
      std::iota(order.begin(), order.end(), size_t{0});
      // std::string compares as unsigned bytes, which is the order wanted;
      // the sort is stable so that of repeated keys the last one is kept.
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v.keys[a] < v.keys[b]; });
      w.beginObject();
      for (size_t n = 0; n < order.size(); ++n) {
        size_t i = order[n];
        // Example: keys b, a, b holding 1, 2, 3 sort stably to a(1), b(0), b(2); b(0) is skipped
        // because the next key is also b, so the output is a:2 then b:3.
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

JsonValue* JsonValue::find(std::string_view key) {
  // The search runs from the end, so with repeated keys the last one is found, matching what
  // writeValue writes.
  for (size_t i = keys.size(); i-- > 0;)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

void JsonValue::set(std::string key, JsonValue value) {
  // Only the last of any repeated key is replaced; earlier copies stay in the vectors, but
  // writeValue never writes them.
  if (JsonValue* old = find(key)) {
    *old = std::move(value);
    return;
  }
  keys.push_back(std::move(key));
  items.push_back(std::move(value));
}

Result<JsonValue> parseJson(std::string_view text) {
  json::Reader r(text);
  if (auto st = r.expectValue(); !st) return std::unexpected(st.error());
  JsonValue v;
  if (auto st = readInto(r, v); !st) return std::unexpected(st.error());
  return v;
}

std::string writeSortedJson(const JsonValue& v) {
  json::Writer w(true);
  writeValue(w, v);
  return w.take();
}

}  // namespace quorbel::grpcx
