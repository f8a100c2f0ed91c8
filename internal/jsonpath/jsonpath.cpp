// A minimal reading of JSONPath: the root, member names (dot and bracket
// forms) and array indices (negative ones count from the end). Anything else
// is refused with the offset where reading stopped.

#include "jsonpath/jsonpath.h"

#include <charconv>
#include <string>
#include <variant>

namespace quorbel::jsonpath {

namespace {

using Step = std::variant<std::string, int64_t>;

bool isNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

std::unexpected<Error> unexpectedAt(std::string_view text, size_t i) {
  if (i >= text.size()) return fail("jsonpath: unexpected end at " + std::to_string(i));
  return fail(std::string("jsonpath: unexpected '").append(1, text[i]).append("' at ").append(std::to_string(i)));
}

Result<std::string> quotedName(std::string_view text, size_t& i) {
  char q = text[i++];
  std::string out;
  while (i < text.size() && text[i] != q) {
    if (text[i] == '\\') {
      if (++i >= text.size()) break;
    }
    out.push_back(text[i++]);
  }
  if (i >= text.size()) return unexpectedAt(text, i);
  ++i;
  return out;
}

}  // namespace

struct Path::Impl {
  std::vector<Step> steps;
};

Result<Path> Path::parse(std::string_view text) {
  auto impl = std::make_shared<Impl>();
  if (text.empty() || text[0] != '$') return unexpectedAt(text, 0);
  size_t i = 1;
  while (i < text.size()) {
    if (text[i] == '.') {
      size_t start = ++i;
      if (i >= text.size() || !isNameStart(text[i])) return unexpectedAt(text, i);
      while (i < text.size() && isNameChar(text[i])) ++i;
      impl->steps.emplace_back(std::string(text.substr(start, i - start)));
      continue;
    }
    if (text[i] != '[') return unexpectedAt(text, i);
    ++i;
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
      auto name = quotedName(text, i);
      if (!name) return std::unexpected(name.error());
      impl->steps.emplace_back(std::move(*name));
    } else {
      int64_t index = 0;
      auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), index);
      if (ec != std::errc()) return unexpectedAt(text, i);
      i = static_cast<size_t>(end - text.data());
      impl->steps.emplace_back(index);
    }
    if (i >= text.size() || text[i] != ']') return unexpectedAt(text, i);
    ++i;
  }
  Path p;
  p.impl_ = std::move(impl);
  return p;
}

std::vector<const json::Value*> Path::select(const json::Value& root) const {
  const json::Value* node = &root;
  for (const Step& step : impl_->steps) {
    if (const auto* name = std::get_if<std::string>(&step)) {
      if (node->kind != json::Kind::Object) return {};
      const json::Value* member = nullptr;
      // The last member wins when a key repeats, as everywhere else.
      for (size_t k = 0; k < node->keys.size(); ++k)
        if (node->keys[k] == *name) member = &node->items[k];
      if (!member) return {};
      node = member;
      continue;
    }
    if (node->kind != json::Kind::Array) return {};
    int64_t index = std::get<int64_t>(step);
    int64_t n = static_cast<int64_t>(node->items.size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) return {};
    node = &node->items[static_cast<size_t>(index)];
  }
  return {node};
}

}  // namespace quorbel::jsonpath
