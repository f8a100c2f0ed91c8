#pragma once
// Substitution of {{name}} placeholders with the values of the active
// environment. A resolver serves one API call on one thread and is then
// dropped; it never fails: a name without a value stays in the text as written
// and is remembered for the resolve endpoint.

#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/model.h"

namespace quorbel::vars {

// The largest text a substitution writes: what the API takes as a whole
// request body. A value holding its own placeholder several times multiplies
// the text on every pass (a = {{a}}{{a}} doubles it, ten times over); a pass
// that would write more ends the substitution with the text of the pass
// before.
constexpr size_t kMaxResolvedBytes = size_t{128} << 20;

class Resolver {
 public:
  // Values from each present environment in order: enabled rows with a
  // non-empty key; later rows replace earlier ones.
  explicit Resolver(std::span<const model::Environment* const> envs = {});

  void Set(std::string name, std::string value);
  bool Has(std::string_view name) const;

  // The text with its placeholders substituted; names without a value are
  // recorded.
  std::string String(std::string_view text);
  // A substituted copy of the request's user-written text fields.
  model::Request Request(const model::Request& req);
  // Every name met without a value, sorted; absent when there is none.
  model::List<std::string> UnresolvedNames() const;

 private:
  // Lets lookups by string_view go without building a std::string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  void resolve(std::string& text);
  bool pass(std::string_view in, std::string& out);

  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> values_;
  std::set<std::string, std::less<>> unresolved_;
};

}  // namespace quorbel::vars
