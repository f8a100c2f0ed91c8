#include "auth/oauth.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <thread>

#include "auth/jwt.h"
#include "common/base64.h"
#include "common/form.h"
#include "common/random.h"

namespace quorbel::auth {

namespace {

int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One form-encoded component (RFC 6749 2.3.1 puts id and secret so inside
// the Basic credentials).
std::string formEscaped(const std::string& s) { return encodeForm({{"", {s}}}).substr(1); }

bool grantRunsUnattended(std::string_view grant) { return grant == "client_credentials" || grant == "password"; }

model::Response failedWith(model::Response resp, std::string message) {
  resp.Error = std::move(message);
  return resp;
}

model::Response failedWith(std::string message) { return failedWith(model::Response{}, std::move(message)); }

// expires_in as a number or, as some servers write it, a string of digits.
std::optional<int64_t> readSeconds(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  std::string text;
  if (*kind == json::Kind::Number) {
    auto n = r.readNumber();
    if (!n) return std::nullopt;
    text = *n;
  } else if (*kind == json::Kind::String) {
    auto s = r.readString();
    if (!s) return std::nullopt;
    text = *s;
  } else {
    (void)r.skipValue();
    return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

struct TokenFields {
  std::string accessToken, refreshToken, scope, error, errorDescription;
  std::optional<int64_t> expiresIn;
  // A device authorization response (RFC 8628 3.2).
  std::string deviceCode, userCode, verificationURI, verificationURIComplete;
  std::optional<int64_t> interval;
};

constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr int64_t kDefaultPollSeconds = 5;  // RFC 8628 3.2

// The members of a token response or error answer; the rest is skipped.
Status readTokenFields(std::string_view text, TokenFields& f) {
  json::Reader r(text);
  if (auto st = r.beginObject(); !st) return st;
  std::string key;
  for (;;) {
    auto more = r.nextKey(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto string = [&](std::string& out) -> Status {
      if (auto k = r.peek(); k && *k != json::Kind::String) return r.skipValue();
      auto s = r.readString();
      if (!s) return std::unexpected(s.error());
      out = std::move(*s);
      return {};
    };
    Status st;
    if (key == "access_token")
      st = string(f.accessToken);
    else if (key == "refresh_token")
      st = string(f.refreshToken);
    else if (key == "scope")
      st = string(f.scope);
    else if (key == "error")
      st = string(f.error);
    else if (key == "error_description")
      st = string(f.errorDescription);
    else if (key == "device_code")
      st = string(f.deviceCode);
    else if (key == "user_code")
      st = string(f.userCode);
    else if (key == "verification_uri")
      st = string(f.verificationURI);
    else if (key == "verification_uri_complete")
      st = string(f.verificationURIComplete);
    else if (key == "expires_in")
      f.expiresIn = readSeconds(r);
    else if (key == "interval")
      f.interval = readSeconds(r);
    else
      st = r.skipValue();
    if (!st) return st;
  }
}

constexpr std::string_view kJWTBearer = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
constexpr int64_t kAssertionLifeSeconds = 300;

// The claims of a client assertion (RFC 7523 3, OIDC Core 9).
struct AssertionClaims {
  std::string Iss, Sub, Aud, Jti;
  int64_t Iat = 0, Exp = 0;
};
constexpr auto jsonFields(std::type_identity<AssertionClaims>) {
  using json::field;
  return std::tuple{field("iss", &AssertionClaims::Iss), field("sub", &AssertionClaims::Sub),
                    field("aud", &AssertionClaims::Aud), field("jti", &AssertionClaims::Jti),
                    field("iat", &AssertionClaims::Iat), field("exp", &AssertionClaims::Exp)};
}

// private_key_jwt: the client's JWT for the endpoint at audience, signed with
// its key file, used once (a fresh jti) and valid for five minutes.
Result<std::string> clientAssertion(const model::Auth& a, const std::string& audience) {
  const model::ClientAssertion& key = *a.ClientAssertion;
  if (key.KeyFile.empty()) return fail("the record has no keyFile");
  auto jti = randomHex(16);
  if (!jti) return std::unexpected(jti.error());
  const int64_t now = systemNowMs() / 1000;
  AssertionClaims claims{a.ClientID, a.ClientID, audience, std::move(*jti), now, now + kAssertionLifeSeconds};
  return signJWT(json::encode(claims), key.KeyFile, key.Alg, key.Kid);
}

std::string contentTypeOf(const model::Response& resp) {
  if (!resp.Headers) return {};
  for (const auto& kv : *resp.Headers)
    if (kv.Key == "Content-Type") return kv.Value;
  return {};
}

}  // namespace

TokenInfo infoOf(const Token& t) { return {t.Key, t.Grant, t.Scope, t.ExpiresAt, !t.RefreshToken.empty()}; }

std::string tokenKey(const model::Auth& a) {
  std::string key = a.TokenURL;
  for (const std::string* part : {&a.ClientID, &a.Scope, &a.Grant, &a.Username}) key.append("|").append(*part);
  return key;
}

Result<model::Request> tokenRequest(const model::Auth& a, const model::Settings& settings, std::string_view grantType,
                                    const std::vector<std::pair<std::string, std::string>>& params) {
  model::Request r;
  r.Method = "POST";
  r.URL = grantType.empty() ? a.DeviceAuthURL : a.TokenURL;
  r.Settings = settings;
  r.Settings.NoCookies = true;
  std::vector<model::KV> headers{{true, "Accept", "application/json"}};
  std::vector<model::KV> form;
  if (!grantType.empty()) form.push_back({true, "grant_type", std::string(grantType)});
  for (const auto& [k, v] : params) form.push_back({true, k, v});
  if (!a.Scope.empty()) form.push_back({true, "scope", a.Scope});
  if (!a.Audience.empty()) form.push_back({true, "audience", a.Audience});
  if (!a.Resource.empty()) form.push_back({true, "resource", a.Resource});
  if (a.ExtraParams)
    for (const auto& kv : *a.ExtraParams)
      if (kv.Enabled && !kv.Key.empty()) form.push_back(kv);
  const bool basic = (a.ClientAuth.empty() || a.ClientAuth == "basic") && !a.ClientSecret.empty();
  if (a.ClientAssertion) {
    auto jwt = clientAssertion(a, r.URL);
    if (!jwt) return wrap("oauth2 client assertion", jwt.error());
    if (!a.ClientID.empty()) form.push_back({true, "client_id", a.ClientID});
    form.push_back({true, "client_assertion_type", std::string(kJWTBearer)});
    form.push_back({true, "client_assertion", std::move(*jwt)});
  } else if (basic) {
    headers.push_back(
        {true, "Authorization", "Basic " + base64Encode(formEscaped(a.ClientID) + ":" + formEscaped(a.ClientSecret))});
  } else if (!a.ClientID.empty()) {
    form.push_back({true, "client_id", a.ClientID});
    if (a.ClientAuth == "body" && !a.ClientSecret.empty()) form.push_back({true, "client_secret", a.ClientSecret});
  }
  r.Headers = std::move(headers);
  r.Body.Mode = "urlencoded";
  r.Body.URLEncoded = std::move(form);
  return r;
}

Result<Token> readTokenResponse(const model::Response& resp, int64_t nowMs) {
  if (!resp.Error.empty()) return fail("oauth2 token request: " + resp.Error);
  if (resp.Size > kMaxTokenResponseBytes || resp.BodyTruncated)
    return fail("oauth2 token response larger than 1 MiB (" + std::to_string(resp.Size) + " bytes)");
  TokenFields f;
  if (!resp.BodyIsText || !readTokenFields(resp.BodyText, f)) {
    std::string type = contentTypeOf(resp);
    return fail("oauth2 token endpoint answered " + std::to_string(resp.Status) + " without a JSON token" +
                (type.empty() ? std::string() : " (" + type + ")"));
  }
  if (!f.error.empty())
    return fail("oauth2 token endpoint answered " + std::to_string(resp.Status) + ": " + f.error +
                (f.errorDescription.empty() ? std::string() : ": " + f.errorDescription));
  if (resp.Status < 200 || resp.Status > 299)
    return fail("oauth2 token endpoint answered " + std::to_string(resp.Status));
  if (f.accessToken.empty()) return fail("oauth2 token response has no access_token");
  Token t;
  t.AccessToken = std::move(f.accessToken);
  t.RefreshToken = std::move(f.refreshToken);
  if (f.expiresIn) t.ExpiresAt = nowMs + *f.expiresIn * 1000;
  return t;
}

model::Auth tokenAuth(const model::Auth& a, std::string_view accessToken) {
  model::Auth out;
  out.Type = "apikey";
  if (a.TokenPlacement == "query") {
    out.APIKeyIn = "query";
    out.APIKeyName = a.TokenParam.empty() ? "access_token" : a.TokenParam;
    out.APIKeyValue = accessToken;
    return out;
  }
  out.APIKeyName = "Authorization";
  out.APIKeyValue = a.TokenPrefix.empty() ? "Bearer" : a.TokenPrefix;
  out.APIKeyValue.append(" ").append(accessToken);
  return out;
}

std::string pkceChallenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned len = 0;
  EVP_Digest(verifier.data(), verifier.size(), d.data(), &len, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(d.data()), len));
}

// ---- the cache ---------------------------------------------------------------------------------------

Tokens::Tokens(std::function<int64_t()> now) : now_(now ? std::move(now) : systemNowMs) {}

void Tokens::onObtained(Obtained f) {
  std::lock_guard lock(mu_);
  obtained_ = std::move(f);
}

void Tokens::onChanged(Changed f) {
  std::lock_guard lock(mu_);
  changed_ = std::move(f);
}

void Tokens::onDevice(Device f) {
  std::lock_guard lock(mu_);
  device_ = std::move(f);
}

bool Tokens::usable(const Token& t) const { return t.ExpiresAt == 0 || now_() < t.ExpiresAt - kRenewBeforeMs; }

Tokens::Got Tokens::get(const model::Auth& a, const model::Settings& settings, const SendToken& send,
                        std::string_view rejected, const std::string& execId) {
  const std::string key = tokenKey(a);
  std::unique_lock lock(mu_);
  auto cached = cache_.find(key);
  if (cached != cache_.end() && usable(cached->second) && (rejected.empty() || cached->second.AccessToken != rejected))
    return {cached->second, false, {}};
  if (auto f = flights_.find(key); f != flights_.end()) {
    auto flight = f->second;
    landed_.wait(lock, [&] { return flight->done; });
    return flight->result;
  }
  std::optional<Token> old;
  if (cached != cache_.end()) old = cached->second;
  auto flight = std::make_shared<Flight>();
  flights_.emplace(key, flight);
  lock.unlock();

  Got got;
  try {
    got = fetch(a, settings, send, old, execId);
  } catch (const std::exception& e) {
    got.failed = failedWith(std::string("oauth2 token request: ") + e.what());
  }
  if (got.token) got.token->Key = key;

  lock.lock();
  if (got.token)
    cache_.insert_or_assign(key, *got.token);
  else
    cache_.erase(key);  // a token that cannot be renewed is no use
  flights_.erase(key);
  flight->done = true;
  flight->result = got;
  lock.unlock();
  landed_.notify_all();
  notify(got.token);
  return got;
}

Tokens::Got Tokens::fetch(const model::Auth& a, const model::Settings& settings, const SendToken& send,
                          const std::optional<Token>& old, const std::string& execId) {
  auto attempt = [&](std::string_view grantType, const std::vector<std::pair<std::string, std::string>>& params) {
    Got got;
    auto req = tokenRequest(a, settings, grantType, params);
    if (!req) {
      got.failed = failedWith(req.error().message);
      return got;
    }
    model::Response resp = send(*req);
    auto token = readTokenResponse(resp, now_());
    if (!token) {
      if (resp.Size > kMaxTokenResponseBytes) resp.BodyText = resp.BodyBase64 = {};  // kept out of history
      got.failed = failedWith(std::move(resp), token.error().message);
      return got;
    }
    token->Grant = a.Grant;
    token->Scope = a.Scope;
    got.token = std::move(*token);
    got.fresh = true;
    return got;
  };

  if (old && !old->RefreshToken.empty()) {
    Got got = attempt("refresh_token", {{"refresh_token", old->RefreshToken}});
    // A server may keep the refresh token the same and not send it again.
    if (got.token && got.token->RefreshToken.empty()) got.token->RefreshToken = old->RefreshToken;
    if (got.token || !grantRunsUnattended(a.Grant)) return got;
  }
  if (a.TokenURL.empty()) return {std::nullopt, false, failedWith("oauth2: the record has no tokenUrl")};
  if (a.Grant == "client_credentials") return attempt("client_credentials", {});
  if (a.Grant == "password") return attempt("password", {{"username", a.Username}, {"password", a.Password}});
  if (a.Grant == "refresh_token") {
    if (a.RefreshToken.empty())
      return {std::nullopt, false, failedWith("oauth2: the refresh_token grant has no refreshToken")};
    return attempt("refresh_token", {{"refresh_token", a.RefreshToken}});
  }
  if (a.Grant == "device_code") return deviceFlow(a, settings, send, execId);
  if (a.Grant == "authorization_code")
    return {std::nullopt, false,
            failedWith("oauth2: the " + a.Grant + " grant needs the user to sign in, and no cached token is valid")};
  return {std::nullopt, false, failedWith("oauth2: unknown grant " + quote(a.Grant))};
}

// RFC 8628: the device authorization request, the user told where to go,
// then the token endpoint polled at the server's interval (5 s more after
// each slow_down) until the user has signed in, the code expires or the
// send's time limit comes.
Tokens::Got Tokens::deviceFlow(const model::Auth& a, const model::Settings& settings, const SendToken& send,
                               const std::string& execId) {
  Device prompt;
  {
    std::lock_guard lock(mu_);
    prompt = device_;
  }
  auto failure = [](std::string message) { return Got{std::nullopt, false, failedWith(std::move(message))}; };
  if (!prompt) return failure("oauth2: the device_code grant needs the user to sign in, and no cached token is valid");
  if (a.DeviceAuthURL.empty()) return failure("oauth2: the device_code grant has no deviceAuthUrl");
  auto start = tokenRequest(a, settings, "", {});
  if (!start) return failure(start.error().message);
  model::Response resp = send(*start);
  TokenFields f;
  if (!resp.Error.empty() || !resp.BodyIsText || resp.Size > kMaxTokenResponseBytes ||
      !readTokenFields(resp.BodyText, f) || f.deviceCode.empty() || f.userCode.empty()) {
    auto why = readTokenResponse(resp, now_());
    std::string message =
        why ? "oauth2 device authorization answered without device_code and user_code" : why.error().message;
    return {std::nullopt, false, failedWith(std::move(resp), std::move(message))};
  }
  const int64_t expiresIn = f.expiresIn.value_or(0);
  prompt({execId, f.verificationURIComplete.empty() ? f.verificationURI : f.verificationURIComplete, f.userCode,
          expiresIn});

  using Clock = std::chrono::steady_clock;
  int64_t limitMs = settings.TimeoutMs > 0 ? settings.TimeoutMs : model::kDefaultTimeoutMs;
  if (expiresIn > 0) limitMs = std::min(limitMs, expiresIn * 1000);
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  auto interval = std::chrono::seconds(f.interval.value_or(kDefaultPollSeconds));
  const std::string deviceCode = f.deviceCode;
  for (;;) {
    if (Clock::now() + interval > deadline)
      return failure("oauth2 device code: the user did not sign in within the time limit");
    std::this_thread::sleep_for(interval);
    auto next = tokenRequest(a, settings, kDeviceGrant, {{"device_code", deviceCode}});
    if (!next) return failure(next.error().message);
    resp = send(*next);
    TokenFields poll;
    if (resp.Error.empty() && resp.BodyIsText && readTokenFields(resp.BodyText, poll)) {
      if (poll.error == "authorization_pending") continue;
      if (poll.error == "slow_down") {
        interval += std::chrono::seconds(5);
        continue;
      }
    }
    auto token = readTokenResponse(resp, now_());
    if (!token) return {std::nullopt, false, failedWith(std::move(resp), token.error().message)};
    token->Grant = a.Grant;
    token->Scope = a.Scope;
    return {std::move(*token), true, {}};
  }
}

void Tokens::notify(const std::optional<Token>& obtained) {
  Obtained o;
  Changed c;
  {
    std::lock_guard lock(mu_);
    o = obtained_;
    c = changed_;
  }
  if (obtained && o) o(*obtained);
  if (c) c();
}

std::vector<Token> Tokens::all() const {
  std::lock_guard lock(mu_);
  std::vector<Token> out;
  for (const auto& [k, t] : cache_) out.push_back(t);
  return out;
}

void Tokens::load(std::vector<Token> tokens) {
  std::lock_guard lock(mu_);
  cache_.clear();
  for (auto& t : tokens)
    if (!t.Key.empty() && !t.AccessToken.empty()) cache_.insert_or_assign(t.Key, std::move(t));
}

bool Tokens::remove(const std::string& key) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    removed = cache_.erase(key) > 0;
  }
  if (removed) notify(std::nullopt);
  return removed;
}

void Tokens::clear() {
  {
    std::lock_guard lock(mu_);
    cache_.clear();
  }
  notify(std::nullopt);
}

}  // namespace quorbel::auth
