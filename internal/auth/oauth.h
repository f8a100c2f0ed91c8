#pragma once
// OAuth 2.0 ("oauth2"): the token source. A token is fetched from the token
// endpoint (RFC 6749) through the same HTTP engine as any send, cached per
// (tokenUrl, clientId, scope, grant, user), used until 30 s before it
// expires, then refreshed with its refresh token or granted anew. Sends that
// need the same token at the same time wait for one token request.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/inflight.h"
#include "json/json.h"
#include "model/model.h"

namespace quorbel::auth {

// One cached token. Its values leave the process only into the token file.
struct Token {
  std::string Key;
  std::string Grant;
  std::string Scope;  // as asked for
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;  // unix ms; 0: the endpoint said nothing, used until a 401
  bool operator==(const Token&) const = default;
};
constexpr auto jsonFields(std::type_identity<Token>) {
  using json::field;
  return std::tuple{field("key", &Token::Key),
                    field("grant", &Token::Grant),
                    field("scope", &Token::Scope),
                    field("accessToken", &Token::AccessToken),
                    field("refreshToken", &Token::RefreshToken, true),
                    field("expiresAt", &Token::ExpiresAt)};
}

// What the API shows of a cached token: never its values.
struct TokenInfo {
  std::string Key;
  std::string Grant;
  std::string Scope;
  int64_t ExpiresAt = 0;
  bool HasRefreshToken = false;
  bool operator==(const TokenInfo&) const = default;
};
constexpr auto jsonFields(std::type_identity<TokenInfo>) {
  using json::field;
  return std::tuple{field("key", &TokenInfo::Key), field("grant", &TokenInfo::Grant), field("scope", &TokenInfo::Scope),
                    field("expiresAt", &TokenInfo::ExpiresAt), field("hasRefreshToken", &TokenInfo::HasRefreshToken)};
}
TokenInfo infoOf(const Token& t);

// The user step of the device flow (RFC 8628 3.3): where the user goes and
// the code they enter there, for the send execId.
struct DevicePrompt {
  std::string ExecID;
  std::string VerificationURI;  // with the code in it when the server gives one
  std::string UserCode;
  int64_t ExpiresIn = 0;  // seconds
  bool operator==(const DevicePrompt&) const = default;
};
constexpr auto jsonFields(std::type_identity<DevicePrompt>) {
  using json::field;
  return std::tuple{field("execId", &DevicePrompt::ExecID), field("verificationUri", &DevicePrompt::VerificationURI),
                    field("userCode", &DevicePrompt::UserCode), field("expiresIn", &DevicePrompt::ExpiresIn)};
}

// The user step of the authorization code grant (RFC 6749 4.1): the
// authorization URL to open in the user's browser for the send execId.
struct AuthorizePrompt {
  std::string ExecID;
  std::string URL;
  bool operator==(const AuthorizePrompt&) const = default;
};
constexpr auto jsonFields(std::type_identity<AuthorizePrompt>) {
  using json::field;
  return std::tuple{field("execId", &AuthorizePrompt::ExecID), field("url", &AuthorizePrompt::URL)};
}

// The largest token response read; a larger one is refused.
inline constexpr int64_t kMaxTokenResponseBytes = int64_t{1} << 20;
// A token is renewed this long before it expires.
inline constexpr int64_t kRenewBeforeMs = 30'000;

// The cache key of the token a record asks for.
std::string tokenKey(const model::Auth& a);

// The token request of a grant (RFC 6749 4.4, 4.3, 6): a form POST to the
// token endpoint; without a grant type, the device authorization request of
// RFC 8628 3.1 to deviceAuthUrl. It carries the record's client
// authentication, scope, audience, resource and extra parameters, under
// settings (cookies always off). Basic client authentication form-encodes
// id and secret inside the credentials (RFC 6749 2.3.1); a client without a
// secret sends its id in the body instead, never an empty Basic secret. A
// record with a clientAssertion authenticates with a JWT signed by its key
// for the request's URL (private_key_jwt, RFC 7523 2.2) and sends no secret,
// whatever clientAuth says; a key that cannot sign fails the request.
Result<model::Request> tokenRequest(const model::Auth& a, const model::Settings& settings, std::string_view grantType,
                                    const std::vector<std::pair<std::string, std::string>>& params);

// The token in a token endpoint's answer, or why there is none: the
// endpoint's "error" and "error_description" verbatim, an answer that is
// not a JSON token (an HTML page), one without "access_token", one larger
// than kMaxTokenResponseBytes, or the exchange's own error.
Result<Token> readTokenResponse(const model::Response& resp, int64_t nowMs);

// What a request carries instead of the oauth2 record: the token as
// "Authorization: <prefix> <token>" (prefix "Bearer" unless set), or as the
// query parameter tokenParam (default "access_token") with placement "query".
model::Auth tokenAuth(const model::Auth& a, std::string_view accessToken);

// The PKCE S256 challenge of a verifier (RFC 7636 4.2): BASE64URL(SHA256(v)).
std::string pkceChallenge(std::string_view verifier);

// Sends one token request through the HTTP engine.
using SendToken = std::function<model::Response(const model::Request&)>;

class Tokens {
 public:
  struct Got {
    std::optional<Token> token;
    bool fresh = false;      // fetched for this call (or the flight it waited for)
    model::Response failed;  // without a token: the token endpoint's answer, its Error set
  };
  // Called with every token obtained or renewed, and after each change of
  // the cache (to persist it: Tokens::all() then gives the cache as it is);
  // never under the cache's lock, possibly from many threads at once.
  using Obtained = std::function<void(const Token&)>;
  using Changed = std::function<void()>;
  // Shows the user the device flow's code; without it that grant fails.
  using Device = std::function<void(const DevicePrompt&)>;
  // Shows the user the authorization URL; without it the authorization_code
  // grant fails (a cached token is still used).
  using Authorize = std::function<void(const AuthorizePrompt&)>;

  // now: unix ms (a test moves it).
  explicit Tokens(std::function<int64_t()> now = {});

  void onObtained(Obtained f);
  void onChanged(Changed f);
  void onDevice(Device f);
  void onAuthorize(Authorize f);

  // The token for a record: the cached one while it is valid and is not
  // rejected (the value a server just answered 401 to), else refreshed or
  // granted anew through send. Concurrent calls for one key share one fetch.
  // The device flow polls, and the authorization code grant waits for the
  // browser's redirect, within the settings' time limit.
  Got get(const model::Auth& a, const model::Settings& settings, const SendToken& send, std::string_view rejected = {},
          const std::string& execId = {});

  std::vector<Token> all() const;
  void load(std::vector<Token> tokens);  // replaces the cache (from the token file)
  bool remove(const std::string& key);
  void clear();

  // Ends the user wait (the device flow's polls, the wait for the
  // authorization redirect) of the send execId at once, or of every send;
  // the send fails as a cancelled request does.
  void cancel(const std::string& execId);
  void cancelAll();

 private:
  class UserWait;
  using Params = std::vector<std::pair<std::string, std::string>>;
  using Exchange = std::function<Got(std::string_view grantType, const Params& params)>;
  struct Flight {
    bool done = false;
    Got result;
  };
  Got fetch(const model::Auth& a, const model::Settings& settings, const SendToken& send,
            const std::optional<Token>& old, const std::string& execId, UserWait& wait);
  Got deviceFlow(const model::Auth& a, const model::Settings& settings, const SendToken& send,
                 const std::string& execId, UserWait& wait);
  Got authorizationCode(const model::Auth& a, const model::Settings& settings, const std::string& execId,
                        UserWait& wait, const Exchange& exchange);
  void notify(const std::optional<Token>& obtained);
  bool usable(const Token& t) const;

  std::function<int64_t()> now_;
  Obtained obtained_;
  Changed changed_;
  Device device_;
  Authorize authorize_;
  InflightTable<UserWait> waits_;  // by execId
  mutable std::mutex mu_;          // over cache_ and flights_; never held across a token request
  std::condition_variable landed_;
  std::map<std::string, Token, std::less<>> cache_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
};

}  // namespace quorbel::auth
