#include "vars/vars.h"

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "common/ascii.h"

namespace quorbel::vars {
namespace {

// Bounds the work on values that refer to themselves (a = x{{a}} grows on
// every pass).
constexpr int kMaxPasses = 10;

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isPlaceholderSpace(s[i])) ++i;
  return i;
}

struct Placeholder {
  size_t begin;
  size_t end;  // one past the closing braces
  std::string_view name;
};

// The placeholder starting with the braces at `at`, if the text there is one.
// White space and name characters are disjoint and exclude braces, so the
// grammar leaves no choice to backtrack over: one forward walk decides.
std::optional<Placeholder> matchAt(std::string_view s, size_t at) {
  size_t nameBegin = skipSpace(s, at + 2);
  size_t nameEnd = nameBegin;
  while (nameEnd < s.size() && isNameChar(s[nameEnd])) ++nameEnd;
  if (nameEnd == nameBegin) return std::nullopt;
  size_t close = skipSpace(s, nameEnd);
  if (s.substr(close, 2) != "}}") return std::nullopt;
  return Placeholder{at, close + 2, s.substr(nameBegin, nameEnd - nameBegin)};
}

// Leftmost placeholder at or after `from`. A failed start is retried one brace
// later, so "{{{a}}}" finds "{{a}}". Each failed walk covers text free of
// braces, which keeps the whole scan linear.
std::optional<Placeholder> nextPlaceholder(std::string_view s, size_t from) {
  for (size_t at = s.find("{{", from); at != std::string_view::npos; at = s.find("{{", at + 1)) {
    if (auto m = matchAt(s, at)) return m;
  }
  return std::nullopt;
}

// Disabled rows are substituted as well: the UI shows them resolved, and their
// unknown names are reported like any other.
template <class Row, class Sub>
void resolveRows(model::List<Row>& rows, Sub&& sub) {
  if (!rows) return;
  for (auto& row : *rows) {
    sub(row.Key);
    sub(row.Value);
  }
}

// Every text field of the auth record takes variables, found through its
// field table so that a field added later is never left out; the words that
// choose behaviour stay as written.
template <class Sub>
void resolveAuth(model::Auth& a, Sub&& sub) {
  auto one = [&](const auto& f) {
    using M = std::remove_cvref_t<decltype(a.*f.member)>;
    if constexpr (std::is_same_v<M, std::string>) {
      if (!auth::isChoiceField(f.key)) sub(a.*f.member);
    } else if constexpr (std::is_same_v<M, model::List<model::KV>>) {
      resolveRows(a.*f.member, sub);
    } else if constexpr (std::is_same_v<M, std::optional<model::ClientAssertion>>) {
      if (auto& c = a.*f.member) {
        sub(c->KeyFile);
        sub(c->Kid);
      }
    }
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, model::jsonFields(std::type_identity<model::Auth>{}));
}

}  // namespace

Resolver::Resolver(std::span<const model::Environment* const> envs) {
  for (const model::Environment* env : envs) {
    if (env == nullptr || !env->Vars) continue;
    for (const model::KV& kv : *env->Vars) {
      if (!kv.Enabled || kv.Key.empty()) continue;
      values_.insert_or_assign(kv.Key, kv.Value);
    }
  }
}

void Resolver::Set(std::string name, std::string value) { values_.insert_or_assign(std::move(name), std::move(value)); }

bool Resolver::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

std::string Resolver::String(std::string_view text) {
  std::string s(text);
  resolve(s);
  return s;
}

model::List<std::string> Resolver::UnresolvedNames() const {
  if (unresolved_.empty()) return std::nullopt;
  return std::vector<std::string>(unresolved_.begin(), unresolved_.end());
}

model::Request Resolver::Request(const model::Request& req) {
  model::Request out = req;
  auto sub = [this](std::string& s) { resolve(s); };

  sub(out.URL);
  sub(out.Method);
  resolveRows(out.Headers, sub);
  resolveRows(out.Query, sub);

  sub(out.Body.Raw);
  sub(out.Body.GraphQLVariables);
  sub(out.Body.BinaryPath);
  resolveRows(out.Body.URLEncoded, sub);
  resolveRows(out.Body.Form, sub);

  resolveAuth(out.Auth, sub);

  sub(out.Settings.Proxy);
  sub(out.Settings.CACertPath);
  sub(out.Settings.ClientCertPath);
  sub(out.Settings.ClientKeyPath);
  sub(out.Settings.ClientKeyPassphrase);
  resolveRows(out.Settings.HostOverrides, sub);
  if (out.Settings.ProxyAuth) {
    sub(out.Settings.ProxyAuth->Username);
    sub(out.Settings.ProxyAuth->Password);
  }

  sub(out.GRPC.Target);
  sub(out.GRPC.Service);
  sub(out.GRPC.Method);
  sub(out.GRPC.Message);
  resolveRows(out.GRPC.Metadata, sub);
  if (out.GRPC.Messages) {
    for (std::string& m : *out.GRPC.Messages) sub(m);
  }
  // The expected values of assertions take variables too; subjects and
  // capture names are the user's own words.
  if (out.Assertions) {
    for (auto& a : *out.Assertions) sub(a.Value);
  }
  return out;
}

// In place, so that the many fields without placeholders cost one search and
// no allocation.
void Resolver::resolve(std::string& text) {
  if (text.find("{{") == std::string::npos) return;
  std::string out;
  for (int i = 0; i < kMaxPasses; ++i) {
    if (!pass(text, out) || out == text) return;
    text.swap(out);
  }
}

// One left-to-right pass into out; answers whether any placeholder had a
// value, and false as well when out would grow beyond kMaxResolvedBytes.
// Values go in literally: no escapes, no template syntax.
bool Resolver::pass(std::string_view in, std::string& out) {
  out.clear();
  bool replaced = false;
  size_t copied = 0;
  for (auto m = nextPlaceholder(in, 0); m; m = nextPlaceholder(in, m->end)) {
    auto it = values_.find(m->name);
    if (it == values_.end()) {
      if (unresolved_.find(m->name) == unresolved_.end()) unresolved_.emplace(m->name);
      continue;
    }
    out.append(in.substr(copied, m->begin - copied));
    out.append(it->second);
    if (out.size() > kMaxResolvedBytes) {
      out.clear();
      return false;  // the caller keeps in, the text of the pass before
    }
    copied = m->end;
    replaced = true;
  }
  out.append(in.substr(copied));
  return replaced;
}

}  // namespace quorbel::vars
