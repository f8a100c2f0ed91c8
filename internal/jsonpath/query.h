#pragma once
// The parsed form of a JSONPath query, shared by the parser (parse.cpp) and
// the evaluator (evaluate.cpp). Internal to the package.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/value.h"

namespace re2 {
class RE2;
}

namespace quorbel::jsonpath::detail {

using json::Value;
using Nodes = std::vector<const Value*>;

// Filters, parentheses and function calls nest at most this deep: the
// parser and the evaluator recurse once per level, on handler threads with
// small stacks.
constexpr int kMaxNesting = 64;
// Indices and slice bounds are exact integers of I-JSON.
constexpr int64_t kMaxInt = (int64_t{1} << 53) - 1;
// Nodes one selection may visit or collect before it gives up.
constexpr size_t kBudget = size_t{1} << 24;

struct Expr;

struct Selector {
  enum class Type { Name, Wildcard, Index, Slice, Filter };
  Type type = Type::Name;
  std::string name;
  int64_t index = 0;
  std::optional<int64_t> start, end;
  int64_t step = 1;
  std::unique_ptr<Expr> filter;
};

struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

struct Query {
  bool relative = false;  // @ rather than $
  std::vector<Segment> segments;

  // Selects at most one node: names and indices only, one per segment.
  bool singular() const {
    return std::all_of(segments.begin(), segments.end(), [](const Segment& s) {
      return !s.descendant && s.selectors.size() == 1 &&
             (s.selectors[0].type == Selector::Type::Name || s.selectors[0].type == Selector::Type::Index);
    });
  }
};

enum class Fn { Length, Count, Match, Search, Value };
// The declared types of function parameters and results.
enum class Type { Value, Logical, NodeList };

struct FnInfo {
  std::string_view name;
  Fn fn;
  Type result;
  std::vector<Type> params;
};

// The functions a filter may call.
const std::vector<FnInfo>& functions();

enum class CmpOp { Eq, Ne, Lt, Le, Gt, Ge };

struct Expr {
  enum class Op { Or, And, Not, Compare, Query, Literal, Call };
  Op op = Op::Literal;
  size_t offset = 0;                        // where the expression starts, for errors
  std::vector<std::unique_ptr<Expr>> args;  // operands, or the function's arguments
  CmpOp cmp = CmpOp::Eq;
  Query query;
  Value literal;
  const FnInfo* fn = nullptr;
  // match() and search() with a literal pattern compile it once; null when
  // the literal is not a string or not an I-Regexp (nothing matches then).
  bool fixedPattern = false;
  std::shared_ptr<const re2::RE2> regex;
};

// The RE2 form of an I-Regexp pattern, or null when it is not one (or RE2
// cannot take it, e.g. a repetition count above 1000).
std::shared_ptr<const re2::RE2> compilePattern(std::string_view pattern);

// Reads a query; the error names the problem and its offset.
Result<Query> parseQuery(std::string_view text);

// The nodes q selects from root, or an error when the selection went over
// its budget.
Result<Nodes> selectNodes(const Query& q, const Value& root);

}  // namespace quorbel::jsonpath::detail
