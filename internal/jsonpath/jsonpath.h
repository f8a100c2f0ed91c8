#pragma once
// JSONPath queries over JSON trees.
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
  // The nodes the query selects from root, in the order the query defines.
  std::vector<const json::Value*> select(const json::Value& root) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};
}  // namespace quorbel::jsonpath
