// OAuth 2.0 tokens over the API: what the cache holds (never the token
// values), removing tokens, and obtaining or renewing one now.

#include <chrono>

#include "auth/oauth.h"
#include "exec/exec.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/state.h"

namespace quorbel::webapi {

namespace {

struct ObtainToken {
  std::string ExecID;
  model::Request Request;
};
constexpr auto jsonFields(std::type_identity<ObtainToken>) {
  return std::tuple{json::field("execId", &ObtainToken::ExecID), json::field("request", &ObtainToken::Request)};
}

// The value cached under key; empty when none.
std::string cachedValue(const auth::Tokens& tokens, const std::string& key) {
  for (const auto& t : tokens.all())
    if (t.Key == key) return t.AccessToken;
  return {};
}

}  // namespace

void handleListTokens(const Deps& d, ApiRequest&, ApiResponse& res) {
  std::vector<auth::TokenInfo> out;
  if (auth::Tokens* tokens = d.engines.tokens())
    for (const auto& t : tokens->all()) out.push_back(auth::infoOf(t));
  writeJSON(res, 200, out);
}

void handleDeleteTokens(const Deps& d, ApiRequest& req, ApiResponse& res) {
  auth::Tokens* tokens = d.engines.tokens();
  std::string key = req.queryValue("key");
  if (!tokens) return writeNoContent(res);
  if (key.empty())
    tokens->clear();
  else if (!tokens->remove(key))
    return writeError(res, 404, Error{"no token under key " + quote(key)});
  writeNoContent(res);
}

// The request's token, renewed even when the cached one is still valid.
void handleObtainToken(const Deps& d, ApiRequest& req, ApiResponse& res) {
  ObtainToken in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  auth::Tokens* tokens = d.engines.tokens();
  if (!tokens) return writeError(res, 500, Error{"no token cache here"});
  model::Request executed = exec::prepare(in.Request, d.state.resolver(), *d.state.policy(), exec::Engine::HTTP);
  if (executed.Auth.Type != "oauth2") return writeError(res, 400, Error{"the request's auth is not oauth2"});
  auto send = [&](const model::Request& r) { return d.engines.sendHTTP(in.ExecID, r, nullptr); };
  auto got = tokens->get(executed.Auth, exec::tokenSettingsOf(executed), send,
                         cachedValue(*tokens, auth::tokenKey(executed.Auth)), in.ExecID);
  if (!got.token) return writeError(res, 502, Error{got.failed.Error});
  writeJSON(res, 200, auth::infoOf(*got.token));
}

}  // namespace quorbel::webapi
