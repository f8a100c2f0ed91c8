#pragma once
// A JSON tree, for texts that are read whole and written back: response
// bodies under JSONPath, imports, run data files, request variables, gRPC
// messages and templates. Objects keep their members in the order read;
// writing sorts them.
//
// A node is 16 bytes. A tree read from text (a Document) keeps its nodes,
// keys and strings in one arena that the document frees whole; each key is
// stored once per document however often it repeats. A value built in code
// owns what it holds. Copying a value copies its whole tree into storage of
// its own, so a copy outlives the document it came from; so does a moved
// node of a document. Changing a node of a document first copies it out
// (see mutableItems), which only the root can be asked to do.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"

namespace quorbel::json {

class TreeReader;
struct Chunk;

// The key of an object member: a view of its bytes.
class Key {
 public:
  std::string_view view() const {
    return {rep_ + sizeof(uint32_t), *std::launder(reinterpret_cast<const uint32_t*>(rep_))};
  }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Key& a, const Key& b) { return a.rep_ == b.rep_ || a.view() == b.view(); }
  friend auto operator<=>(const Key& a, const Key& b) { return a.view() <=> b.view(); }

 private:
  friend class Value;
  friend class TreeReader;
  explicit Key(const char* rep) : rep_(rep) {}
  const char* rep_;  // a uint32_t length, then the bytes
};

class Value {
 public:
  // What the value is; read it, never set it (the factories set it).
  Kind kind = Kind::Null;

  Value() = default;
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() {
    if (owned_) release();
  }

  static Value object() { return of(Kind::Object); }
  static Value array() { return of(Kind::Array); }
  static Value string(std::string_view s);
  static Value numberOf(double d) {
    Value v;
    v.kind = Kind::Number;
    v.u_.number = d;
    return v;
  }
  static Value boolOf(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.u_.boolean = b;
    return v;
  }
  static Value of(Kind k) {
    Value v;
    v.kind = k;
    return v;
  }

  // Scalars; the zero value for any other kind.
  bool boolean() const { return kind == Kind::Bool && u_.boolean; }
  double number() const { return kind == Kind::Number ? u_.number : 0; }
  std::string_view text() const { return kind == Kind::String ? std::string_view(u_.text, size_) : std::string_view(); }

  // Arrays: the elements; objects: the member values, keys() their keys.
  std::span<const Value> items() const { return isContainer() ? std::span<const Value>(u_.items, size_) : none(); }
  std::span<const Key> keys() const {
    return kind == Kind::Object ? std::span<const Key>(keyArray(), size_) : std::span<const Key>();
  }
  size_t size() const { return isContainer() ? size_ : 0; }

  // Objects: the value under key (the last one when it repeats), or nullptr.
  const Value* find(std::string_view key) const;

  // Changing a value. A node of a document is copied out first (the whole
  // tree under it), so these are meant for values built in code and small
  // trees; reading never copies.
  std::span<Value> mutableItems();
  Value* mutableFind(std::string_view key);
  // Objects: sets key, replacing an earlier value under the same key.
  void set(std::string_view key, Value value);
  // Objects: appends a member, even one whose key is there already.
  void add(std::string_view key, Value value);
  // Arrays: appends an element.
  void push(Value value);

 protected:
  // Takes o's node as it is (a document moving its root).
  void takeNode(Value& o) noexcept;

 private:
  friend class TreeReader;

  bool isContainer() const { return kind == Kind::Array || kind == Kind::Object; }
  static std::span<const Value> none() { return {}; }
  // Objects keep their keys right after the values, capacity() of each.
  size_t capacity() const;
  const Key* keyArray() const { return reinterpret_cast<const Key*>(u_.items + capacity()); }
  Key* keyArray() { return reinterpret_cast<Key*>(u_.items + capacity()); }
  void release() noexcept;
  void own();
  void grow();
  void copyFrom(const Value& o);
  void append(std::string_view key, Value&& value);

  union Payload {
    double number;
    bool boolean;
    const char* text;
    Value* items;
  };

  bool owned_ = false;  // frees what it points to (a document's nodes do not)
  uint32_t size_ = 0;   // bytes of a string, items of an array or object
  Payload u_{};
};
static_assert(sizeof(Value) == 16);

// The root of a tree read from text, and the arena that holds the tree.
class Document : public Value {
 public:
  Document() = default;
  // A tree built in code, held as a document.
  explicit Document(Value v) { takeNode(v); }
  Document(const Document& o) : Value(o) {}
  Document(Document&& o) noexcept : chunks_(o.chunks_) {
    o.chunks_ = nullptr;
    takeNode(o);
  }
  Document& operator=(const Document& o) {
    if (this != &o) *this = Document(o);
    return *this;
  }
  Document& operator=(Document&& o) noexcept;
  ~Document();

  // Bytes of the arena in use: the nodes, keys and strings of the tree.
  size_t treeBytes() const;

 private:
  friend class TreeReader;
  Chunk* chunks_ = nullptr;
};

// Reads the JSON value at the start of text (white space before it is
// fine); *end, when given, gets the offset just past it, and what follows is
// the caller's affair; on a failure it gets the offset where reading
// stopped. Numbers are read as doubles: one beyond their range
// fails ("number 1e400 is out of range"), one below it reads as zero.
// Nesting is bounded by kMaxNesting, as for every reader. Texts of 4 GiB or
// more fail ("json: text too large").
Result<Document> parseValue(std::string_view text, size_t* end = nullptr);

// The JSON text of v with the members of every object in byte order of
// their keys, a repeated key once with its later value; compact, or
// two-space indented when pretty. Strings and numbers are written as
// everywhere else (see appendString and appendNumber).
std::string writeSorted(const Value& v, bool pretty);

}  // namespace quorbel::json
