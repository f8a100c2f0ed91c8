/*
 * Turns an auth record into at most one header or query parameter. Basic joins user and password
 * with a colon before encoding. An API key header name is put in canonical form, while a query
 * parameter name is kept as given.
 */
#include "common/auth.h"

#include "common/base64.h"
#include "common/httptext.h"

namespace quorbel {

std::optional<AuthParam> authParam(const AuthFields& auth) {
  if (auth.type == "basic") {
    std::string pair(auth.basicUser);
    pair.append(":").append(auth.basicPass);
    return AuthParam{false, "Authorization", "Basic " + base64Encode(pair)};
  }
  if (auth.type == "bearer") {
    if (auth.bearerToken.empty()) return std::nullopt;
    return AuthParam{false, "Authorization", "Bearer " + std::string(auth.bearerToken)};
  }
  if (auth.type != "apikey" || auth.apiKeyName.empty()) return std::nullopt;
  if (auth.apiKeyIn == "query") return AuthParam{true, std::string(auth.apiKeyName), std::string(auth.apiKeyValue)};
  return AuthParam{false, canonicalHeaderKey(auth.apiKeyName), std::string(auth.apiKeyValue)};
}

}  // namespace quorbel
