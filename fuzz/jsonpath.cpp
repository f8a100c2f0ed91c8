// JSONPath queries over JSON trees. Input: the query text, a NUL byte, then
// the JSON document (no NUL: the query alone, over an empty object).
//
// Besides the sanitizers: a refused query says where ("... at N" within the
// text); every selected node is a node of the document; a selection is the
// same when repeated and from a copy of the path (the evaluator keeps no
// state between selections).

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "input.h"
#include "json/value.h"
#include "jsonpath/jsonpath.h"

namespace {

using quorbel::fuzz::require;
namespace json = quorbel::json;

// The offset at the end of "... at N", or -1 when the message does not end so.
long offsetOf(const std::string& message) {
  size_t at = message.rfind(" at ");
  if (at == std::string::npos || at + 4 == message.size()) return -1;
  long n = 0;
  for (char c : std::string_view(message).substr(at + 4)) {
    if (c < '0' || c > '9' || n > 1'000'000) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::unordered_set<const json::Value*> nodesOf(const json::Value& root) {
  std::unordered_set<const json::Value*> all;
  std::vector<const json::Value*> stack{&root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    all.insert(v);
    for (const auto& item : v->items()) stack.push_back(&item);
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view query = in.substr(0, nul);
  std::string_view doc = nul == std::string_view::npos ? std::string_view("{}") : in.substr(nul + 1);

  auto path = quorbel::jsonpath::Path::parse(query);
  if (!path) {
    const std::string& m = path.error().message;
    require(m.starts_with("jsonpath: "), "an error names the package");
    long at = offsetOf(m);
    require(at >= 0 && static_cast<size_t>(at) <= query.size(), "an error gives an offset within the query");
    return 0;
  }
  auto root = json::parseValue(doc);
  if (!root) return 0;

  auto selected = path->select(*root);
  auto same = [&](const auto& other) {
    if (selected.has_value() != other.has_value()) return false;
    return selected ? *selected == *other : selected.error().message == other.error().message;
  };
  require(same(path->select(*root)), "a repeated selection is the same");
  quorbel::jsonpath::Path copy = *path;
  require(same(copy.select(*root)), "a copy of the path selects the same");
  if (!selected) return 0;
  auto all = nodesOf(*root);
  for (const json::Value* n : *selected) require(all.count(n) == 1, "a selected node is a node of the document");
  return 0;
}
