#pragma once
// JSONPath queries over JSON trees.
//
// The query language of RFC 9535: names, indices, slices, wildcards,
// descendants and filters with the functions length, count, match, search
// and value. A path is parsed once and may then select from many trees, from
// any number of threads at once.
//
// Objects keep their members in the order read, and wildcards, filters and
// descendants visit them in that order. A name that an object repeats
// selects its last value. Filters, parentheses and function calls nest at
// most 64 deep. A query whose evaluation would visit or select more than
// 2^24 nodes (a query that multiplies its node lists, e.g. many
// `[0,0,0,0]` over a deep document) fails ("json query selects more than
// 16777216 nodes") rather than exhaust the memory of the process.
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/value.h"

namespace quorbel::jsonpath {

class Path {
 public:
  // Reads a query; an error names the problem and its offset ("jsonpath: unexpected ']' at 4").
  static Result<Path> parse(std::string_view text);
  // The nodes the query selects from root, in the order the query defines;
  // an error when the selection goes over its budget.
  Result<std::vector<const json::Value*>> select(const json::Value& root) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quorbel::jsonpath
