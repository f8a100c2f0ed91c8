/*
 * Path keeps its parsed Query behind a shared pointer to a const Impl, so copies of a Path share
 * one unchanging query. parse() builds the Query, and select() passes it to the evaluator.
 */
#include "jsonpath/jsonpath.h"

#include "jsonpath/query.h"

namespace quorbel::jsonpath {

struct Path::Impl {
  detail::Query query;
};

Result<Path> Path::parse(std::string_view text) {
  auto query = detail::parseQuery(text);
  if (!query) return std::unexpected(query.error());
  Path p;
  p.impl_ = std::make_shared<const Impl>(Impl{std::move(*query)});
  return p;
}

Result<std::vector<const json::Value*>> Path::select(const json::Value& root) const {
  // A Path that was never parsed has no Impl and selects an empty list rather than failing.
  if (!impl_) return {};
  return detail::selectNodes(impl_->query, root);
}

}  // namespace quorbel::jsonpath
