#pragma once
// The one JSON form of the API and the workspace documents.
//
// Records describe their fields once, as a table found by argument-dependent
// lookup: `constexpr auto jsonFields(std::type_identity<R>)` returning a tuple
// of `field(...)` entries. The generic encoder and decoder below walk these
// tables, so key order, omission, key matching, null handling and type
// strictness are decided here for every record.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/time.h"

namespace quorbel::json {

// ---- field tables ------------------------------------------------------------

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omitEmpty;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, bool omitEmpty = false) {
  return {key, member, omitEmpty};
}
enum Omit : bool { kOmitEmpty = true };

template <class T>
concept Record = requires {
  jsonFields(std::type_identity<T>{});
};

// ---- writer ------------------------------------------------------------------

// Appends s as a JSON string: standard escapes, < > & U+2028 U+2029 as \u
// escapes, each invalid UTF-8 byte as \ufffd.
void appendString(std::string& out, std::string_view s);
// Shortest text that reads back to d; exponent form below 1e-6 and from 1e21.
void appendNumber(std::string& out, double d);

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void beginObject() { open('{', true); }
  void endObject() { close('}'); }
  void beginArray() { open('[', false); }
  void endArray() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view s) {
    beforeValue();
    appendString(out_, s);
  }
  void integer(int64_t v);
  void number(double d) {
    beforeValue();
    appendNumber(out_, d);
  }
  void boolean(bool b) {
    beforeValue();
    out_.append(b ? "true" : "false");
  }
  void null() {
    beforeValue();
    out_.append("null");
  }
  void time(const Time& t) {
    beforeValue();
    out_.push_back('"');
    appendRFC3339(out_, t);
    out_.push_back('"');
  }
  // A value that is already JSON text.
  void raw(std::string_view text) {
    beforeValue();
    out_.append(text);
  }
  void reserve(size_t n) { out_.reserve(n); }
  std::string& text() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    bool empty;
  };
  void open(char c, bool object);
  void close(char c);
  void beforeValue();
  void newline();

  std::string out_;
  std::vector<Level> stack_;
  bool pretty_;
  bool afterKey_ = false;
};

// ---- reader ------------------------------------------------------------------

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// The most arrays and objects a value may sit inside, for every reader of
// JSON text and so for every tree and consumer of one. Deeper text fails with
// "json: nesting deeper than 512 at line L, column C". The bound keeps the
// recursion of whatever walks a value well inside the smallest thread stack
// that runs it (the API's handler threads).
constexpr size_t kMaxNesting = 512;

// How the body of a string literal ended (see decodeString).
enum class StringEnd { Closed, Eof, Control, BadEscape, BadHex };

// Decodes the body of a string literal, from s[pos] (just after its opening
// quote) to its closing quote, appending the text to out: escapes decoded,
// each invalid UTF-8 byte and each lone surrogate as U+FFFD. pos ends just
// past the closing quote, or where the text went wrong. Every reader of JSON
// strings shares it, so that they all read the same text the same way.
StringEnd decodeString(std::string_view s, size_t& pos, std::string& out);

// A cursor over JSON text that decodes values in place. Errors are sticky:
// the first one is kept and every later call fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Kind of the next value; fails on end of input or a character that cannot
  // begin a value.
  Result<Kind> peek();
  Status readNull();
  Result<bool> readBool();
  // The literal text of a number.
  Result<std::string_view> readNumber();
  Result<std::string> readString();
  // Objects: beginObject, then nextKey until it answers false.
  Status beginObject();
  Result<bool> nextKey(std::string& key);
  Status beginArray();
  Result<bool> nextElement();
  Status skipValue();
  // Fails with "EOF" when nothing but white space is left.
  Status expectValue();

  size_t offset() const { return pos_; }

 private:
  void skipSpace();
  std::unexpected<Error> syntax(std::string_view context);
  std::unexpected<Error> eof();
  std::unexpected<Error> tooDeep();
  Status readLiteral(std::string_view word);
  Status endOfMember(char close);

  std::string_view s_;
  size_t pos_ = 0;
  // Per open container: true while its first member is still to come.
  std::vector<bool> first_;
};

// ---- generic encoding ----------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (IsVector<typename T::value_type>::value) return v->empty();
    return false;
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.isZero();
  } else {
    return false;
  }
}

template <class T>
void write(Writer& w, const T& v);

template <Record R>
void writeRecord(Writer& w, const R& r) {
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& member = r.*(fd.member);
          if (fd.omitEmpty && isEmpty(member)) return;
          w.key(fd.key);
          write(w, member);
        };
        (one(f), ...);
      },
      jsonFields(std::type_identity<R>{}));
  w.endObject();
}

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    w.time(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v)
      w.null();
    else
      write(w, *v);
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) write(w, e);
    w.endArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    writeRecord(w, v);
  }
}

// Compact form, as the API answers and the history stores it.
template <class T>
std::string encode(const T& v) {
  Writer w(false);
  write(w, v);
  return w.take();
}

// Two-space pretty form of the workspace documents (no final line feed).
template <class T>
std::string encodePretty(const T& v) {
  Writer w(true);
  write(w, v);
  return w.take();
}

// ---- generic decoding ----------------------------------------------------------

Result<int64_t> parseInt(std::string_view literal, std::string_view field);
Result<double> parseFloat(std::string_view literal, std::string_view field);
std::unexpected<Error> typeError(Kind got, std::string_view field, std::string_view want);

template <class T>
Status read(Reader& r, T& v, std::string_view field);

// Index of the field for key: an exact match wins, else the first field equal
// ignoring ASCII case; n when none matches.
size_t findField(const std::string_view* keys, size_t n, std::string_view key);

template <class R, class Fields, size_t... I>
Status readFieldAt(Reader& r, R& rec, size_t index, const Fields& fields, std::index_sequence<I...>) {
  Status st;
  (void)((I == index ? (st = read(r, rec.*(std::get<I>(fields).member), std::get<I>(fields).key), true) : false) ||
         ...);
  return st;
}

template <Record R>
Status readRecord(Reader& r, R& rec) {
  static constexpr auto fields = jsonFields(std::type_identity<R>{});
  static constexpr size_t n = std::tuple_size_v<std::remove_cv_t<decltype(fields)>>;
  static constexpr auto keys =
      std::apply([](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
  if (auto st = r.beginObject(); !st) return st;
  std::string key;
  while (true) {
    auto more = r.nextKey(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    size_t match = findField(keys.data(), n, key);
    Status st = match == n ? r.skipValue() : readFieldAt(r, rec, match, fields, std::make_index_sequence<n>{});
    if (!st) return st;
  }
}

template <class T>
Status read(Reader& r, T& v, std::string_view field) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Null) {
    // null leaves a value as it is, and makes a list or an optional absent.
    if constexpr (IsOptional<T>::value) v.reset();
    return r.readNull();
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (*kind != Kind::String) return typeError(*kind, field, "string");
    auto s = r.readString();
    if (!s) return std::unexpected(s.error());
    v = std::move(*s);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (*kind != Kind::Bool) return typeError(*kind, field, "bool");
    auto b = r.readBool();
    if (!b) return std::unexpected(b.error());
    v = *b;
    return {};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (*kind != Kind::Number) return typeError(*kind, field, "int64");
    auto lit = r.readNumber();
    if (!lit) return std::unexpected(lit.error());
    auto n = parseInt(*lit, field);
    if (!n) return std::unexpected(n.error());
    v = *n;
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    if (*kind != Kind::Number) return typeError(*kind, field, "float64");
    auto lit = r.readNumber();
    if (!lit) return std::unexpected(lit.error());
    auto d = parseFloat(*lit, field);
    if (!d) return std::unexpected(d.error());
    v = *d;
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    if (*kind != Kind::String) return typeError(*kind, field, "time");
    auto s = r.readString();
    if (!s) return std::unexpected(s.error());
    auto t = parseRFC3339(*s);
    if (!t) return std::unexpected(t.error());
    v = *t;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (!v) v.emplace();
    return read(r, *v, field);
  } else if constexpr (IsVector<T>::value) {
    if (*kind != Kind::Array) return typeError(*kind, field, "array");
    v.clear();
    if (auto st = r.beginArray(); !st) return st;
    while (true) {
      auto more = r.nextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      v.emplace_back();
      if (auto st = read(r, v.back(), field); !st) return st;
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (*kind != Kind::Object) return typeError(*kind, field, "object");
    if (auto st = r.beginObject(); !st) return st;
    std::string key;
    while (true) {
      auto more = r.nextKey(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto st = read(r, v[key], field); !st) return st;
    }
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    if (*kind != Kind::Object) return typeError(*kind, field, "object");
    return readRecord(r, v);
  }
}

// Decodes the first JSON value of text into v; anything after it is ignored.
// An empty text fails with "EOF", a text cut inside the value with
// "unexpected EOF".
template <class T>
Status decode(std::string_view text, T& v) {
  Reader r(text);
  if (auto st = r.expectValue(); !st) return st;
  return read(r, v, "");
}

}  // namespace quorbel::json
