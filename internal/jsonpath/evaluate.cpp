// A parsed query applied to a tree: segments, selectors and filters, within
// the selection's budget.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/utf8.h"
#include "jsonpath/query.h"

namespace quorbel::jsonpath::detail {

namespace {

using json::Kind;

// A value in a filter: a node, a number a function computed, or nothing.
struct Val {
  const Value* node = nullptr;
  double num = 0;
  bool computed = false;

  bool nothing() const { return !node && !computed; }
  bool isNumber() const { return computed || (node && node->kind == Kind::Number); }
  double number() const { return computed ? num : node->number(); }
  bool isString() const { return node && node->kind == Kind::String; }
};

// Members by name, a repeated name once with its last value.
std::vector<std::pair<std::string_view, const Value*>> membersByName(const Value& o) {
  std::vector<std::pair<std::string_view, const Value*>> m;
  m.reserve(o.items().size());
  for (size_t i = 0; i < o.items().size(); ++i) m.emplace_back(o.keys()[i], &o.items()[i]);
  std::stable_sort(m.begin(), m.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  size_t kept = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
    m[kept++] = m[i];
  }
  m.resize(kept);
  return m;
}

// Same kind and same value; arrays element by element, objects member by
// member whatever their order. Without recursion: a document may be 1000
// deep and handler threads have small stacks.
bool deepEqual(const Value& first, const Value& second) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&first, &second}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a->kind != b->kind) return false;
    switch (a->kind) {
      case Kind::Null: break;
      case Kind::Bool:
        if (a->boolean() != b->boolean()) return false;
        break;
      case Kind::Number:
        if (a->number() != b->number()) return false;
        break;
      case Kind::String:
        if (a->text() != b->text()) return false;
        break;
      case Kind::Array:
        if (a->items().size() != b->items().size()) return false;
        for (size_t i = 0; i < a->items().size(); ++i) pending.emplace_back(&a->items()[i], &b->items()[i]);
        break;
      case Kind::Object: {
        auto ma = membersByName(*a), mb = membersByName(*b);
        if (ma.size() != mb.size()) return false;
        for (size_t i = 0; i < ma.size(); ++i) {
          if (ma[i].first != mb[i].first) return false;
          pending.emplace_back(ma[i].second, mb[i].second);
        }
        break;
      }
    }
  }
  return true;
}

bool equal(const Val& a, const Val& b) {
  if (a.nothing() || b.nothing()) return a.nothing() && b.nothing();
  if (a.computed || b.computed) return a.isNumber() && b.isNumber() && a.number() == b.number();
  return deepEqual(*a.node, *b.node);
}

// Numbers by value, strings by code point (UTF-8 byte order is code point
// order); nothing else is ordered.
bool less(const Val& a, const Val& b) {
  if (a.isNumber() && b.isNumber()) return a.number() < b.number();
  if (a.isString() && b.isString()) return a.node->text() < b.node->text();
  return false;
}

bool compare(const Val& a, CmpOp op, const Val& b) {
  switch (op) {
    case CmpOp::Eq: return equal(a, b);
    case CmpOp::Ne: return !equal(a, b);
    case CmpOp::Lt: return less(a, b);
    case CmpOp::Le: return less(a, b) || equal(a, b);
    case CmpOp::Gt: return less(b, a);
    case CmpOp::Ge: return less(b, a) || equal(a, b);
  }
  return false;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s.substr(i)).len;
  return n;
}

// The state of one selection: the budget, the results of absolute queries
// inside filters (they do not depend on the current node), and patterns
// compiled from the document.
class Evaluator {
 public:
  explicit Evaluator(const Value& root) : root_(root) {}

  bool exhausted() const { return exhausted_; }

  void run(const Query& q, const Value& start, Nodes& out) {
    Nodes current{&start}, next;
    for (const Segment& seg : q.segments) {
      next.clear();
      for (const Value* n : current) {
        apply(seg, *n, next);
        if (exhausted_) return;
      }
      std::swap(current, next);
    }
    out = std::move(current);
  }

 private:
  bool charge(size_t n) {
    if (exhausted_ || n > kBudget - used_) {
      exhausted_ = true;
      return false;
    }
    used_ += n;
    return true;
  }

  void add(Nodes& out, const Value* v) {
    if (charge(1)) out.push_back(v);
  }

  void apply(const Segment& seg, const Value& n, Nodes& out) {
    if (!seg.descendant) {
      for (const Selector& s : seg.selectors) select(s, n, out);
      return;
    }
    // The node, then its descendants in document order (each before its
    // own children), without recursion.
    Nodes stack{&n};
    while (!stack.empty()) {
      const Value* v = stack.back();
      stack.pop_back();
      if (!charge(1)) return;
      for (const Selector& s : seg.selectors) select(s, *v, out);
      for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) {
        if (it->kind == Kind::Array || it->kind == Kind::Object) stack.push_back(&*it);
      }
    }
  }

  void select(const Selector& s, const Value& n, Nodes& out) {
    switch (s.type) {
      case Selector::Type::Name:
        if (const Value* v = member(n, s.name)) add(out, v);
        return;
      case Selector::Type::Wildcard:
        if (n.kind != Kind::Array && n.kind != Kind::Object) return;
        if (!charge(n.items().size())) return;
        for (const Value& v : n.items()) out.push_back(&v);
        return;
      case Selector::Type::Index:
        if (const Value* v = element(n, s.index)) add(out, v);
        return;
      case Selector::Type::Slice: slice(s, n, out); return;
      case Selector::Type::Filter:
        if (n.kind != Kind::Array && n.kind != Kind::Object) return;
        for (const Value& v : n.items()) {
          if (!charge(1)) return;
          if (test(*s.filter, v)) add(out, &v);
        }
        return;
    }
  }

  static const Value* member(const Value& n, std::string_view name) {
    if (n.kind != Kind::Object) return nullptr;
    for (size_t i = n.keys().size(); i-- > 0;) {
      if (n.keys()[i] == name) return &n.items()[i];
    }
    return nullptr;
  }

  static const Value* element(const Value& n, int64_t index) {
    if (n.kind != Kind::Array) return nullptr;
    auto len = static_cast<int64_t>(n.items().size());
    int64_t i = index < 0 ? len + index : index;
    return i >= 0 && i < len ? &n.items()[static_cast<size_t>(i)] : nullptr;
  }

  // The slice bounds of the JSONPath standard: defaults by the sign of the
  // step, negative bounds from the end, clamped to the array.
  void slice(const Selector& s, const Value& n, Nodes& out) {
    if (n.kind != Kind::Array || s.step == 0) return;
    auto len = static_cast<int64_t>(n.items().size());
    auto normalize = [len](int64_t i) { return i >= 0 ? i : len + i; };
    int64_t step = s.step;
    if (step > 0) {
      int64_t lower = std::clamp<int64_t>(normalize(s.start.value_or(0)), 0, len);
      int64_t upper = std::clamp<int64_t>(normalize(s.end.value_or(len)), 0, len);
      for (int64_t i = lower; i < upper; i += step) add(out, &n.items()[static_cast<size_t>(i)]);
      return;
    }
    int64_t upper = std::clamp<int64_t>(normalize(s.start.value_or(len - 1)), -1, len - 1);
    int64_t lower = std::clamp<int64_t>(normalize(s.end.value_or(-len - 1)), -1, len - 1);
    for (int64_t i = upper; lower < i; i += step) add(out, &n.items()[static_cast<size_t>(i)]);
  }

  bool test(const Expr& e, const Value& current) {
    switch (e.op) {
      case Expr::Op::Or:
        return std::any_of(e.args.begin(), e.args.end(), [&](const auto& a) { return test(*a, current); });
      case Expr::Op::And:
        return std::all_of(e.args.begin(), e.args.end(), [&](const auto& a) { return test(*a, current); });
      case Expr::Op::Not: return !test(*e.args[0], current);
      case Expr::Op::Compare: return compare(value(*e.args[0], current), e.cmp, value(*e.args[1], current));
      case Expr::Op::Query:
        if (e.query.singular()) return singular(e.query, current) != nullptr;
        return !nodes(e, current).empty();
      case Expr::Op::Call: return matches(e, current);
      case Expr::Op::Literal: return false;  // the parser lets no literal be a test
    }
    return false;
  }

  Val value(const Expr& e, const Value& current) {
    switch (e.op) {
      case Expr::Op::Literal: return {.node = &e.literal};
      case Expr::Op::Query: return {.node = singular(e.query, current)};
      case Expr::Op::Call: return call(e, current);
      default: return {};
    }
  }

  Val call(const Expr& e, const Value& current) {
    switch (e.fn->fn) {
      case Fn::Length: {
        Val v = value(*e.args[0], current);
        if (!v.node) return {};
        if (v.node->kind == Kind::String)
          return {.num = static_cast<double>(codePoints(v.node->text())), .computed = true};
        if (v.node->kind == Kind::Array || v.node->kind == Kind::Object) {
          return {.num = static_cast<double>(v.node->items().size()), .computed = true};
        }
        return {};
      }
      case Fn::Count: return {.num = static_cast<double>(nodes(*e.args[0], current).size()), .computed = true};
      case Fn::Value: {
        const Nodes& found = nodes(*e.args[0], current);
        return found.size() == 1 ? Val{.node = found[0]} : Val{};
      }
      default: return {};
    }
  }

  // The nodes of a query argument. Absolute ones are evaluated once per
  // selection; the reference stays valid until the next call for a relative
  // query.
  const Nodes& nodes(const Expr& e, const Value& current) {
    if (!e.query.relative) {
      // A reference, not the iterator: nested filters may rehash the map.
      auto [it, fresh] = absolute_.try_emplace(&e.query);
      Nodes& found = it->second;
      if (fresh) run(e.query, root_, found);
      return found;
    }
    scratch_.clear();
    run(e.query, current, scratch_);
    return scratch_;
  }

  // Walks a query of names and indices without node lists.
  const Value* singular(const Query& q, const Value& current) {
    const Value* v = q.relative ? &current : &root_;
    for (const Segment& seg : q.segments) {
      const Selector& s = seg.selectors[0];
      v = s.type == Selector::Type::Name ? member(*v, s.name) : element(*v, s.index);
      if (!v) return nullptr;
    }
    return v;
  }

  // match() and search(): both arguments strings and the pattern an I-Regexp.
  bool matches(const Expr& e, const Value& current) {
    Val subject = value(*e.args[0], current);
    if (!subject.isString()) return false;
    const RE2* re = e.regex.get();
    if (!e.fixedPattern) re = patternFor(e, value(*e.args[1], current));
    if (!re) return false;
    if (e.fn->fn == Fn::Match) return RE2::FullMatch(subject.node->text(), *re);
    return RE2::PartialMatch(subject.node->text(), *re);
  }

  // A pattern taken from the document, compiled once per call site while it
  // stays the same.
  const RE2* patternFor(const Expr& e, const Val& pattern) {
    if (!pattern.isString()) return nullptr;
    auto& [text, re] = patterns_[&e];
    if (!re || text != pattern.node->text()) {
      text = pattern.node->text();
      re = compilePattern(text);
    }
    return re.get();
  }

  const Value& root_;
  size_t used_ = 0;
  bool exhausted_ = false;
  Nodes scratch_;
  std::unordered_map<const Query*, Nodes> absolute_;
  std::unordered_map<const Expr*, std::pair<std::string, std::shared_ptr<const RE2>>> patterns_;
};

}  // namespace

Result<Nodes> selectNodes(const Query& q, const Value& root) {
  Evaluator ev(root);
  Nodes out;
  ev.run(q, root, out);
  if (ev.exhausted()) return fail("json query selects more than " + std::to_string(kBudget) + " nodes");
  return out;
}

}  // namespace quorbel::jsonpath::detail
