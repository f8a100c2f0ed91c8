// The placeholder scanner and substitution of the variable resolver, against
// a plain reading of the placeholder grammar that tries every position.
// Input:
//   lines up to the first empty one: variables, "name=value" (enabled)
//   rest:   the text to substitute
//
// The scanner of the resolver walks a failed start only once and retries one
// brace later; the reference below tries every "{{" afresh, so a skip too far
// shows as a difference.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "input.h"
#include "model/model.h"
#include "vars/vars.h"

namespace {

using quorbel::fuzz::require;
namespace model = quorbel::model;

constexpr int kMaxPasses = 10;

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

struct Match {
  size_t end;
  std::string name;
};

// "{{" space* name+ space* "}}" starting exactly at i.
std::optional<Match> matchAt(std::string_view s, size_t i) {
  if (s.substr(i, 2) != "{{") return std::nullopt;
  size_t j = i + 2;
  while (j < s.size() && quorbel::isPlaceholderSpace(s[j])) ++j;
  size_t name = j;
  while (j < s.size() && isNameChar(s[j])) ++j;
  if (j == name) return std::nullopt;
  size_t nameEnd = j;
  while (j < s.size() && quorbel::isPlaceholderSpace(s[j])) ++j;
  if (s.substr(j, 2) != "}}") return std::nullopt;
  return Match{j + 2, std::string(s.substr(name, nameEnd - name))};
}

struct Reference {
  const std::map<std::string, std::string>& values;
  std::set<std::string> unresolved;

  // nullopt when the output would grow beyond the resolver's bound. Every
  // position that starts with "{{" is tried in turn; text between them is
  // copied whole (it cannot start a placeholder).
  std::optional<std::string> pass(std::string_view in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
      size_t at = in.find("{{", i);
      if (at == std::string_view::npos) at = in.size();
      out.append(in.substr(i, at - i));
      i = at;
      if (i == in.size()) break;
      auto m = matchAt(in, i);
      if (!m) {
        out.push_back(in[i++]);
        continue;
      }
      auto it = values.find(m->name);
      if (it == values.end()) {
        unresolved.insert(m->name);
        out.append(in.substr(i, m->end - i));
      } else {
        out.append(it->second);
        if (out.size() > quorbel::vars::kMaxResolvedBytes) return std::nullopt;
      }
      i = m->end;
    }
    return out;
  }

  std::string substitute(std::string text) {
    if (text.find("{{") == std::string::npos) return text;
    for (int p = 0; p < kMaxPasses; ++p) {
      auto out = pass(text);
      if (!out || *out == text) break;
      text = std::move(*out);
    }
    return text;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  model::Environment env;
  env.Vars.emplace();
  std::map<std::string, std::string> values;
  while (in.hasLine()) {
    std::string_view line = in.line();
    if (line.empty()) break;
    size_t eq = line.find('=');
    model::KV kv{true, std::string(line.substr(0, eq)), ""};
    if (eq != std::string_view::npos) kv.Value = std::string(line.substr(eq + 1));
    if (!kv.Key.empty()) values.insert_or_assign(kv.Key, kv.Value);
    env.Vars->push_back(std::move(kv));
  }
  std::string text(in.rest());

  Reference ref{values, {}};
  std::string want = ref.substitute(text);
  std::optional<std::vector<std::string>> wantNames;
  if (!ref.unresolved.empty()) wantNames.emplace(ref.unresolved.begin(), ref.unresolved.end());

  const model::Environment* envs[] = {&env};
  quorbel::vars::Resolver byString(envs);
  require(byString.String(text) == want, "String substitutes as the grammar reads");
  require(byString.UnresolvedNames() == wantNames, "String records the names without a value");

  model::Request req;
  req.URL = text;
  quorbel::vars::Resolver byRequest(envs);
  require(byRequest.Request(req).URL == want, "Request substitutes the URL as String does");
  require(byRequest.UnresolvedNames() == wantNames, "Request records the names without a value");
  return 0;
}
