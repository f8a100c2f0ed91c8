#pragma once
// The credential an auth record puts on a request, decided once for every
// engine.

#include <optional>
#include <string>
#include <string_view>

namespace quorbel {

// The fields of an auth record that say what goes on the wire.
struct AuthFields {
  std::string_view type;  // "basic", "bearer" or "apikey" (case-sensitive); anything else adds nothing
  std::string_view basicUser, basicPass;
  std::string_view bearerToken;
  std::string_view apiKeyName, apiKeyValue;
  std::string_view apiKeyIn;  // "query" for a query parameter; anything else is a header
};

// One header or query parameter. It replaces every value of the same
// header name (compared exactly) or of the same query parameter name.
struct AuthParam {
  bool inQuery = false;
  std::string name;  // a header name in canonical form
  std::string value;
};

// Basic: "Authorization: Basic base64(user:pass)", even when both are
// empty. Bearer: "Authorization: Bearer token" when there is a token. API
// key: the value under its name, as a header (name in canonical form) or a
// query parameter, when the name is not empty.
std::optional<AuthParam> authParam(const AuthFields& auth);

}  // namespace quorbel
