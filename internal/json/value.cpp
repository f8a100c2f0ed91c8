// The JSON tree: its arena, a node's copies and changes, and the reader that
// builds a document straight from the text. The reader stays in this file
// with the node it fills: it writes the node's private layout and the
// arena's chunks directly, which is where its speed comes from, and both
// change together.
#include "json/value.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.h"

namespace quorbel::json {

// A block of a document's arena; the tree's bytes follow it.
struct Chunk {
  Chunk* next;
  size_t size;  // bytes after the header
  size_t used;
  size_t mapped;  // bytes of its own mapping, or 0 for one from the heap
};

namespace {

// A large chunk is a mapping of its own in huge pages: the tree of a large
// text is written once, front to back, and a fault per 4 KiB page cost more
// than reading the text (the heap hands such blocks back to the system when
// they are freed, so every parse met fresh pages).
constexpr size_t kHugePage = size_t{2} << 20;

Chunk* newChunk(size_t size, Chunk* next) {
  size_t bytes = sizeof(Chunk) + size;
  if (bytes < kHugePage) return new (::operator new(bytes)) Chunk{next, size, 0, 0};
  bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, bytes, MADV_HUGEPAGE);  // advice: without it the chunk still works
  return new (p) Chunk{next, bytes - sizeof(Chunk), 0, bytes};
}

void freeChunk(Chunk* c) {
  if (c->mapped != 0) {
    munmap(c, c->mapped);
    return;
  }
  ::operator delete(c);
}

// Owned arrays and objects keep their capacity in a header before the items.
constexpr size_t kBlockHeader = 16;

size_t blockBytes(size_t cap, bool object) { return kBlockHeader + cap * (sizeof(Value) + (object ? sizeof(Key) : 0)); }

const char* newKeyRep(std::string_view key) {
  char* rep = static_cast<char*>(::operator new(sizeof(uint32_t) + key.size()));
  new (rep) uint32_t(static_cast<uint32_t>(key.size()));
  if (!key.empty()) std::memcpy(rep + sizeof(uint32_t), key.data(), key.size());
  return rep;
}

// The value of a number literal the reader accepted; nullopt when it is
// beyond the range of a double (one below the range reads as zero).
std::optional<double> numberValue(std::string_view lit) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc() && ptr == lit.data() + lit.size()) return d;
  // Out of range either way: strtod tells overflow from a value below the
  // smallest double.
  std::string text(lit);
  errno = 0;
  d = std::strtod(text.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first byte at or after p that ends a plain run of a string: a quote,
// a backslash, a control character or a byte from 0x80 up; end if none.
inline const char* plainEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes from 0x80 up count as negative, so they are caught
    // together with the control characters.
    __m128i bad =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    int mask = _mm_movemask_epi8(bad);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return p;
}

uint64_t hashBytes(const char* s, size_t n) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = (n + 1) * kMul;
  for (; n >= 8; s += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, s, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  std::memcpy(&w, s, n);
  h = (h ^ w) * kMul;
  return h ^ (h >> 29);
}

// The old tree reader's walk without the tree: on a text the fast reader
// refused, it finds the error with the texts and positions every reader of
// JSON reports.
Status check(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null: return r.readNull();
    case Kind::Bool: {
      auto b = r.readBool();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case Kind::Number: {
      auto lit = r.readNumber();
      if (!lit) return std::unexpected(lit.error());
      if (!numberValue(*lit)) return fail("number " + std::string(*lit) + " is out of range");
      return {};
    }
    case Kind::String: {
      auto s = r.readString();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case Kind::Array: {
      if (auto st = r.beginArray(); !st) return st;
      while (true) {
        auto more = r.nextElement();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto st = check(r); !st) return st;
      }
    }
    case Kind::Object: {
      if (auto st = r.beginObject(); !st) return st;
      std::string key;
      while (true) {
        auto more = r.nextKey(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto st = check(r); !st) return st;
      }
    }
  }
  return {};
}

void writeValue(Writer& w, const Value& v) {
  switch (v.kind) {
    case Kind::Null: w.null(); return;
    case Kind::Bool: w.boolean(v.boolean()); return;
    case Kind::Number: w.number(v.number()); return;
    case Kind::String: w.string(v.text()); return;
    case Kind::Array:
      w.beginArray();
      for (const auto& e : v.items()) writeValue(w, e);
      w.endArray();
      return;
    case Kind::Object: {
      auto keys = v.keys();
      auto items = v.items();
      std::vector<uint32_t> order(keys.size());
      std::iota(order.begin(), order.end(), uint32_t{0});
      // Keys compare as unsigned bytes, which is the order wanted; the sort
      // is stable so that of repeated keys the last one is kept.
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
      w.beginObject();
      for (size_t n = 0; n < order.size(); ++n) {
        uint32_t i = order[n];
        if (n + 1 < order.size() && keys[order[n + 1]] == keys[i]) continue;
        w.key(keys[i].view());
        writeValue(w, items[i]);
      }
      w.endObject();
      return;
    }
  }
}

}  // namespace

// ---- values --------------------------------------------------------------------

Value Value::string(std::string_view s) {
  Value v;
  v.kind = Kind::String;
  if (s.empty()) return v;
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  v.u_.text = p;
  v.size_ = static_cast<uint32_t>(s.size());
  v.owned_ = true;
  return v;
}

Value::Value(const Value& o) { copyFrom(o); }

// Makes this (a null value that owns nothing) a copy of o in storage of its own.
void Value::copyFrom(const Value& o) {
  kind = o.kind;
  size_ = o.size_;
  u_ = o.u_;
  if (size_ == 0 || (kind != Kind::String && !isContainer())) return;
  if (kind == Kind::String) {
    char* p = new char[size_];
    std::memcpy(p, o.u_.text, size_);
    u_.text = p;
    owned_ = true;
    return;
  }
  bool object = kind == Kind::Object;
  char* block = static_cast<char*>(::operator new(blockBytes(size_, object)));
  new (block) uint32_t(size_);
  u_.items = reinterpret_cast<Value*>(block + kBlockHeader);
  owned_ = true;
  // Counted up as they are made, so that a failure frees what was made.
  uint32_t n = size_;
  size_ = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (object) new (keyArray() + i) Key(newKeyRep(o.keyArray()[i].view()));
    new (u_.items + i) Value(o.u_.items[i]);
    ++size_;
  }
}

Value::Value(Value&& o) noexcept {
  if (o.owned_ || o.size_ == 0 || (o.kind != Kind::String && !o.isContainer())) {
    takeNode(o);
    return;
  }
  // A document's node: the document may go first, so its tree is copied.
  copyFrom(o);
}

Value& Value::operator=(const Value& o) {
  if (this == &o) return *this;
  Value copy(o);
  if (owned_) release();
  takeNode(copy);
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this == &o) return *this;
  // Taken first: o may sit inside this value's tree.
  Value taken(std::move(o));
  if (owned_) release();
  takeNode(taken);
  return *this;
}

void Value::takeNode(Value& o) noexcept {
  kind = o.kind;
  owned_ = o.owned_;
  size_ = o.size_;
  u_ = o.u_;
  o.kind = Kind::Null;
  o.owned_ = false;
  o.size_ = 0;
  o.u_ = Payload{};
}

size_t Value::capacity() const {
  if (!owned_) return size_;
  return *std::launder(reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(u_.items) - kBlockHeader));
}

void Value::release() noexcept {
  if (kind == Kind::String) {
    delete[] u_.text;
  } else {
    for (uint32_t i = 0; i < size_; ++i) u_.items[i].~Value();
    if (kind == Kind::Object)
      for (uint32_t i = 0; i < size_; ++i) ::operator delete(const_cast<char*>(keyArray()[i].rep_));
    ::operator delete(reinterpret_cast<char*>(u_.items) - kBlockHeader);
  }
  owned_ = false;
}

void Value::own() {
  if (owned_ || size_ == 0) return;
  if (kind != Kind::String && !isContainer()) return;
  Value copy(static_cast<const Value&>(*this));
  takeNode(copy);
}

void Value::grow() {
  bool object = kind == Kind::Object;
  size_t cap = std::max<size_t>(4, 2 * capacity());
  char* block = static_cast<char*>(::operator new(blockBytes(cap, object)));
  new (block) uint32_t(static_cast<uint32_t>(cap));
  auto* items = reinterpret_cast<Value*>(block + kBlockHeader);
  for (uint32_t i = 0; i < size_; ++i) {
    new (items + i) Value();
    items[i].takeNode(u_.items[i]);
  }
  if (object) std::copy_n(keyArray(), size_, reinterpret_cast<Key*>(items + cap));
  if (owned_) ::operator delete(reinterpret_cast<char*>(u_.items) - kBlockHeader);
  u_.items = items;
  owned_ = true;
}

void Value::append(std::string_view key, Value&& value) {
  own();
  if (size_ == capacity()) grow();
  if (kind == Kind::Object) new (keyArray() + size_) Key(newKeyRep(key));
  new (u_.items + size_) Value(std::move(value));
  ++size_;
}

const Value* Value::find(std::string_view key) const {
  auto k = keys();
  for (size_t i = k.size(); i-- > 0;)
    if (k[i] == key) return &u_.items[i];
  return nullptr;
}

std::span<Value> Value::mutableItems() {
  if (!isContainer()) return {};
  own();
  return {u_.items, size_};
}

Value* Value::mutableFind(std::string_view key) {
  own();
  return const_cast<Value*>(find(key));
}

void Value::set(std::string_view key, Value value) {
  if (Value* old = mutableFind(key)) {
    *old = std::move(value);
    return;
  }
  append(key, std::move(value));
}

void Value::add(std::string_view key, Value value) { append(key, std::move(value)); }

void Value::push(Value value) { append({}, std::move(value)); }

// ---- documents -------------------------------------------------------------------

Document& Document::operator=(Document&& o) noexcept {
  if (this == &o) return *this;
  this->~Document();
  return *new (this) Document(std::move(o));
}

Document::~Document() {
  for (Chunk* c = chunks_; c != nullptr;) {
    Chunk* next = c->next;
    freeChunk(c);
    c = next;
  }
}

size_t Document::treeBytes() const {
  size_t n = 0;
  for (const Chunk* c = chunks_; c != nullptr; c = c->next) n += c->used;
  return n;
}

// Reads a text straight into a document's arena: containers gather their
// items on a stack and move into the arena, contiguous, when they close;
// keys are stored once each. Any failure answers false, and the checker
// above then reports it as every reader does.
class TreeReader {
 public:
  TreeReader(std::string_view text, Document& doc)
      : text_(text), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), doc_(doc) {
    // The tree of a typical text takes two to three times its bytes.
    next_ = std::clamp<size_t>(text.size() * 5 / 2, 1024, kMaxChunk);
  }

  bool read() {
    Slot root;
    if (!value(root, 0)) return false;
    place(doc_, root);
    closeChunk();
    return true;
  }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

 private:
  static constexpr size_t kMaxChunk = size_t{16} << 20;

  struct Slot {
    Kind kind = Kind::Null;
    uint32_t size = 0;
    Value::Payload u{};
  };

  struct Interned {
    uint64_t hash;
    const char* rep;
  };

  static void place(Value& v, const Slot& s) {
    v.kind = s.kind;
    v.size_ = s.size;
    v.u_ = s.u;
  }

  void skipSpace() {
    while (p_ < end_ && isJSONSpace(*p_)) ++p_;
  }

  bool value(Slot& out, size_t depth) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': return string(out);
      case 't': return literal("true", out, Kind::Bool, true);
      case 'f': return literal("false", out, Kind::Bool, false);
      case 'n': return literal("null", out, Kind::Null, false);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, Slot& out, Kind kind, bool b) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    out.kind = kind;
    out.u.boolean = b;
    return true;
  }

  bool digits() {
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    return true;
  }

  bool number(Slot& out) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    uint64_t whole = 0;
    size_t count = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      if (!isDigit(*p_)) return false;
      for (; p_ < end_ && isDigit(*p_); ++p_, ++count) whole = whole * 10 + static_cast<uint64_t>(*p_ - '0');
    }
    bool plain = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      plain = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      plain = false;
    }
    out.kind = Kind::Number;
    // Up to 15 digits an integer is a double exactly.
    if (plain && count <= 15) {
      auto d = static_cast<double>(whole);
      out.u.number = negative ? -d : d;
      return true;
    }
    auto d = numberValue(std::string_view(start, static_cast<size_t>(p_ - start)));
    if (!d) return false;
    out.u.number = *d;
    return true;
  }

  // The bytes of the string whose opening quote is at p_, decoded; they are
  // valid until the next call.
  bool stringBytes(std::string_view& out) {
    const char* start = ++p_;
    const char* stop = plainEnd(start, end_);
    if (stop < end_ && *stop == '"') {
      out = std::string_view(start, static_cast<size_t>(stop - start));
      p_ = stop + 1;
      return true;
    }
    scratch_.clear();
    size_t pos = static_cast<size_t>(start - begin_);
    if (decodeString(text_, pos, scratch_) != StringEnd::Closed) return false;
    p_ = begin_ + pos;
    out = scratch_;
    return true;
  }

  bool string(Slot& out) {
    std::string_view s;
    if (!stringBytes(s)) return false;
    out.kind = Kind::String;
    out.size = static_cast<uint32_t>(s.size());
    if (s.empty()) return true;
    char* p = static_cast<char*>(alloc(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    out.u.text = p;
    return true;
  }

  bool array(Slot& out, size_t depth) {
    if (depth >= kMaxNesting) return false;
    ++p_;
    size_t base = values_.size();
    skipSpace();
    if (p_ == end_) return false;
    if (*p_ != ']') {
      while (true) {
        Slot item;
        if (!value(item, depth + 1)) return false;
        values_.push_back(item);
        skipSpace();
        if (p_ == end_) return false;
        if (*p_ == ']') break;
        if (*p_ != ',') return false;
        ++p_;
      }
    }
    ++p_;
    close(out, Kind::Array, base, 0);
    return true;
  }

  bool object(Slot& out, size_t depth) {
    if (depth >= kMaxNesting) return false;
    ++p_;
    size_t base = values_.size(), keyBase = keys_.size();
    skipSpace();
    if (p_ == end_) return false;
    if (*p_ != '}') {
      while (true) {
        if (*p_ != '"') return false;
        std::string_view key;
        if (!stringBytes(key)) return false;
        keys_.push_back(intern(key));
        skipSpace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        Slot item;
        if (!value(item, depth + 1)) return false;
        values_.push_back(item);
        skipSpace();
        if (p_ == end_) return false;
        if (*p_ == '}') break;
        if (*p_ != ',') return false;
        ++p_;
        skipSpace();
        if (p_ == end_) return false;
      }
    }
    ++p_;
    close(out, Kind::Object, base, keyBase);
    return true;
  }

  // Moves the items gathered since base (and the keys since keyBase) into
  // the arena as the container out.
  void close(Slot& out, Kind kind, size_t base, size_t keyBase) {
    size_t n = values_.size() - base;
    out.kind = kind;
    out.size = static_cast<uint32_t>(n);
    if (n == 0) return;
    bool object = kind == Kind::Object;
    auto* items = static_cast<Value*>(alloc(n * (sizeof(Value) + (object ? sizeof(Key) : 0)), alignof(Value)));
    for (size_t i = 0; i < n; ++i) place(*new (items + i) Value(), values_[base + i]);
    values_.resize(base);
    if (object) {
      auto* keys = reinterpret_cast<Key*>(items + n);
      for (size_t i = 0; i < n; ++i) new (keys + i) Key(keys_[keyBase + i]);
      keys_.resize(keyBase);
    }
    out.u.items = items;
  }

  // The stored copy of key, made on its first sight.
  const char* intern(std::string_view key) {
    if (2 * (count_ + 1) > table_.size()) rehash();
    uint64_t h = hashBytes(key.data(), key.size());
    size_t mask = table_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Interned& slot = table_[i];
      if (slot.rep == nullptr) {
        char* rep = static_cast<char*>(alloc(sizeof(uint32_t) + key.size(), alignof(uint32_t)));
        new (rep) uint32_t(static_cast<uint32_t>(key.size()));
        if (!key.empty()) std::memcpy(rep + sizeof(uint32_t), key.data(), key.size());
        slot = {h, rep};
        ++count_;
        return rep;
      }
      if (slot.hash == h && Key(slot.rep).view() == key) return slot.rep;
    }
  }

  void rehash() {
    std::vector<Interned> old(std::max<size_t>(64, 2 * table_.size()));
    old.swap(table_);
    size_t mask = table_.size() - 1;
    for (const Interned& e : old) {
      if (e.rep == nullptr) continue;
      size_t i = e.hash & mask;
      while (table_[i].rep != nullptr) i = (i + 1) & mask;
      table_[i] = e;
    }
  }

  void* alloc(size_t n, size_t align) {
    auto at = (reinterpret_cast<uintptr_t>(cur_) + align - 1) & ~(uintptr_t{align} - 1);
    if (cur_ == nullptr || at + n > reinterpret_cast<uintptr_t>(limit_)) return allocInNewChunk(n, align);
    cur_ = reinterpret_cast<char*>(at + n);
    return reinterpret_cast<void*>(at);
  }

  void* allocInNewChunk(size_t n, size_t align) {
    closeChunk();
    Chunk* c = newChunk(std::max(n + align, next_), doc_.chunks_);
    next_ = std::min(2 * next_, kMaxChunk);
    doc_.chunks_ = c;
    cur_ = reinterpret_cast<char*>(c + 1);
    limit_ = cur_ + c->size;
    return alloc(n, align);
  }

  void closeChunk() {
    if (doc_.chunks_ != nullptr && cur_ != nullptr)
      doc_.chunks_->used = static_cast<size_t>(cur_ - reinterpret_cast<char*>(doc_.chunks_ + 1));
  }

  std::string_view text_;
  const char* begin_;
  const char* p_;
  const char* end_;
  Document& doc_;
  char* cur_ = nullptr;
  char* limit_ = nullptr;
  size_t next_;
  std::vector<Slot> values_;       // items of the open containers
  std::vector<const char*> keys_;  // keys of the open objects
  std::vector<Interned> table_;    // the keys stored so far
  size_t count_ = 0;
  std::string scratch_;  // a string with escapes, decoded
};

Result<Document> parseValue(std::string_view text, size_t* end) {
  // Sizes and lengths are 32-bit in the tree.
  if (text.size() > UINT32_MAX) return fail("json: text too large");
  Document doc;
  {
    TreeReader tree(text, doc);
    if (tree.read()) {
      if (end) *end = tree.offset();
      return doc;
    }
  }
  Reader r(text);
  if (auto st = r.expectValue(); !st) return std::unexpected(st.error());
  auto st = check(r);
  if (end) *end = r.offset();
  if (!st) return std::unexpected(st.error());
  return fail("json: the tree reader refused a text the checker reads");
}

std::string writeSorted(const Value& v, bool pretty) {
  Writer w(pretty);
  writeValue(w, v);
  return w.take();
}

}  // namespace quorbel::json
