/*
 * Implements the OAuth 2.0 token source declared in auth/oauth.h. Free helpers build token and
 * authorization requests and read token endpoint answers, and Tokens caches the results by
 * tokenKey. Tokens::get returns a usable cached token, or starts one flight per key and runs fetch
 * without the lock while other callers for that key wait on landed_ for the same result. fetch
 * first tries the old refresh token, then picks by grant: a direct token request, the device
 * flow's polling loop, or the authorization code grant with its loopback listener. UserWait links
 * a send's execId to its sleep or listener so a cancel ends either one.
 */
#include "auth/oauth.h"

#include <openssl/evp.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <chrono>
#include <exception>

#include "auth/jwt.h"
#include "auth/loopback.h"
#include "common/base64.h"
#include "common/form.h"
#include "common/net.h"
#include "common/random.h"
#include "common/utf8.h"

namespace quorbel::auth {

namespace {

// Wall-clock unix milliseconds. Used as the default clock of Tokens and for the iat and exp claims
// of client assertions.
int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One form-encoded component (RFC 6749 2.3.1 puts id and secret so inside
// the Basic credentials).
std::string formEscaped(const std::string& s) { return encodeForm({{"", {s}}}).substr(1); }

// These two grants need no user. After a failed refresh, fetch falls back only to them; every
// other grant returns the refresh failure instead of asking the user again.
bool grantRunsUnattended(std::string_view grant) { return grant == "client_credentials" || grant == "password"; }

// Keeps the endpoint's response (status, headers, body) and sets its Error, so the caller sees
// both the answer and why no token came of it.
model::Response failedWith(model::Response resp, std::string message) {
  resp.Error = std::move(message);
  return resp;
}

model::Response failedWith(std::string message) { return failedWith(model::Response{}, std::move(message)); }

// expires_in as a number or, as some servers write it, a string of digits.
std::optional<int64_t> readSeconds(json::Reader& r) {
  // A kind that cannot be peeked is treated as absent, not as a parse error. This leaves the
  // caller's Status untouched.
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
  // The text is read as a double and then truncated, so "3600" and 3600.9 both give 3600. Zero,
  // negative, empty or partly numeric text like "60s" gives nullopt, which means the field is
  // unknown.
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
// What the HTTP engine answers a cancelled request, so that a send cancelled
// while it waits for the user ends with the same words.
constexpr std::string_view kCancelled = "request cancelled";

// How long a send waits for the user: its time limit.
int64_t userWaitMs(const model::Settings& settings) {
  return settings.TimeoutMs > 0 ? settings.TimeoutMs : model::kDefaultTimeoutMs;
}

// The members of a token response or error answer; the rest is skipped.
Status readTokenFields(std::string_view text, TokenFields& f) {
  // Only the top-level members are looked at, and f is filled in place. Members that are missing
  // keep the values they came in with, so callers pass a fresh TokenFields.
  json::Reader r(text);
  if (auto st = r.beginObject(); !st) return st;
  std::string key;
  for (;;) {
    auto more = r.nextKey(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // A value that is not a string (a number or null) is skipped, and out stays empty. A member of
    // the wrong type is therefore ignored rather than failing the whole answer.
    auto string = [&](std::string& out) -> Status {
      if (auto k = r.peek(); k && *k != json::Kind::String) return r.skipValue();
      auto s = r.readString();
      if (!s) return std::unexpected(s.error());
      out = std::move(*s);
      return {};
    };
    // Starts as success. The expires_in and interval branches never set it, so a malformed
    // duration leaves the field empty and parsing goes on.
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
  // The caller must have checked that ClientAssertion is set; tokenRequest only calls this inside
  // that check.
  const model::ClientAssertion& key = *a.ClientAssertion;
  if (key.KeyFile.empty()) return fail("the record has no keyFile");
  auto jti = randomHex(16);
  if (!jti) return std::unexpected(jti.error());
  const int64_t now = systemNowMs() / 1000;
  // Both iss and sub are the client id. aud is the exact URL the request goes to, so the device
  // authorization request and the token request each get their own assertion. With now = 1000, exp
  // is 1300.
  AssertionClaims claims{a.ClientID, a.ClientID, audience, std::move(*jti), now, now + kAssertionLifeSeconds};
  return signJWT(json::encode(claims), key.KeyFile, key.Alg, key.Kid);
}

// n bytes from the cryptographic source, base64url.
Result<std::string> randomBase64url(size_t n) {
  // Failures of the random source are reported under the authorization step, the only caller.
  auto bytes = randomBytes(n);
  if (!bytes) return wrap("oauth2 authorization", bytes.error());
  return base64url(*bytes);
}

LoopbackPage signInPage(int status, std::string_view title, std::string_view text) {
  // Both title and text go through markupEscaped, so an error_description from the redirect's
  // query cannot inject markup into the page.
  return {status, "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + markupEscaped(title) +
                      "</title></head>\n<body><h1>" + markupEscaped(title) + "</h1>\n<p>" + markupEscaped(text) +
                      "</p></body></html>\n"};
}

// Where the browser's redirect comes to: a loopback address of this machine
// (RFC 8252 7.3), the port of the configured URI or, without one, the
// listener's own.
struct RedirectTarget {
  std::string bindHost;  // what the listener binds to
  uint16_t port = 0;     // 0: any
  std::string path;
  boost::urls::url uri;
};

Result<RedirectTarget> redirectTarget(const std::string& configured) {
  if (configured.empty())
    return RedirectTarget{"127.0.0.1", 0, "/callback", boost::urls::url("http://127.0.0.1/callback")};
  auto refused = [&] {
    return fail(
        "oauth2 authorization: the redirectUri " + quote(configured) +
        " is not an http loopback URI (127.0.0.1, [::1] or localhost): nothing here could receive the redirect");
  };
  auto parsed = boost::urls::parse_absolute_uri(configured);
  // Only plain http is accepted, and user info is refused, because the listener serves plain HTTP
  // on this machine and nothing else can receive the redirect.
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || parsed->has_userinfo()) return refused();
  // uri keeps the configured host as written, so "localhost" stays in the redirect_uri sent to the
  // server even though the listener binds 127.0.0.1.
  RedirectTarget t{"", 0, std::string(parsed->encoded_path()), boost::urls::url(*parsed)};
  std::string host(parsed->encoded_host());
  // Hosts are compared case-insensitively, so "LocalHost" and "localhost" select the same bind
  // address.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "127.0.0.1" || host == "localhost")
    t.bindHost = "127.0.0.1";  // a browser that finds nothing on ::1 for localhost tries 127.0.0.1
  else if (parsed->host_type() == boost::urls::host_type::ipv6 && parsed->host_ipv6_address().is_loopback())
    t.bindHost = "::1";
  else
    return refused();
  if (parsed->has_port()) {
    auto port = parsePort(parsed->port());
    if (!port) return refused();
    t.port = *port;
  }
  if (t.path.empty()) t.path = "/";
  return t;
}

// The authorization request (RFC 6749 4.1.1, RFC 7636 4.3): the authUrl with
// its own query kept and the request's parameters added, form-encoded.
Result<std::string> authorizationURL(const model::Auth& a, const std::string& redirectUri, const std::string& state,
                                     const std::string& challenge) {
  // Relative URLs and any scheme other than http or https are refused before the browser is sent
  // anywhere.
  auto parsed = boost::urls::parse_absolute_uri(a.AuthURL);
  if (!parsed ||
      (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https))
    return fail("oauth2 authorization: the authUrl " + quote(a.AuthURL) + " is not an http or https URL");
  FormValues params{
      {"response_type", {"code"}}, {"client_id", {a.ClientID}}, {"redirect_uri", {redirectUri}}, {"state", {state}}};
  if (!a.Scope.empty()) params["scope"] = {a.Scope};
  if (!challenge.empty()) {
    params["code_challenge"] = {challenge};
    params["code_challenge_method"] = {"S256"};
  }
  if (!a.Audience.empty()) params["audience"] = {a.Audience};
  if (!a.Resource.empty()) params["resource"] = {a.Resource};
  boost::urls::url u(*parsed);
  u.remove_fragment();
  std::string query = u.has_query() && !u.encoded_query().empty() ? std::string(u.encoded_query()) + "&" : "";
  u.set_encoded_query(query + encodeForm(params));
  return std::string(u.buffer());
}

std::string contentTypeOf(const model::Response& resp) {
  // The first header named exactly "Content-Type" is used, only to make the error message more
  // helpful.
  if (!resp.Headers) return {};
  for (const auto& kv : *resp.Headers)
    if (kv.Key == "Content-Type") return kv.Value;
  return {};
}

}  // namespace

// Reports whether a refresh token exists without including its value.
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
  // An empty grantType means the device authorization request. It goes to DeviceAuthURL and
  // carries no grant_type.
  r.URL = grantType.empty() ? a.DeviceAuthURL : a.TokenURL;
  r.Settings = settings;
  // Cookies are turned off so that a token request neither sends nor stores the cookies of
  // ordinary sends.
  r.Settings.NoCookies = true;
  std::vector<model::KV> headers{{true, "Accept", "application/json"}};
  std::vector<model::KV> form;
  if (!grantType.empty()) form.push_back({true, "grant_type", std::string(grantType)});
  // Parameter order is grant_type, the grant's own params, scope, audience, resource, then the
  // enabled extra parameters that have a non-empty key.
  for (const auto& [k, v] : params) form.push_back({true, k, v});
  if (!a.Scope.empty()) form.push_back({true, "scope", a.Scope});
  if (!a.Audience.empty()) form.push_back({true, "audience", a.Audience});
  if (!a.Resource.empty()) form.push_back({true, "resource", a.Resource});
  if (a.ExtraParams)
    for (const auto& kv : *a.ExtraParams)
      if (kv.Enabled && !kv.Key.empty()) form.push_back(kv);
  // Basic is used only when a secret exists. clientAuth "basic" with an empty secret falls through
  // to client_id in the body, so an empty Basic password is never sent.
  const bool basic = (a.ClientAuth.empty() || a.ClientAuth == "basic") && !a.ClientSecret.empty();
  // The assertion wins over clientAuth, and no client_secret is sent in that branch. If the
  // assertion cannot be signed, the whole request fails.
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
    // With clientAuth "body" and a secret, both go in the form. Any other clientAuth value without
    // Basic sends only client_id.
    if (a.ClientAuth == "body" && !a.ClientSecret.empty()) form.push_back({true, "client_secret", a.ClientSecret});
  }
  r.Headers = std::move(headers);
  r.Body.Mode = "urlencoded";
  r.Body.URLEncoded = std::move(form);
  return r;
}

Result<Token> readTokenResponse(const model::Response& resp, int64_t nowMs) {
  // Checked in this order: a transport error first, then an oversized body, then parsing, then the
  // endpoint's error member, then the status. A 400 with {"error":"invalid_grant"} is reported by
  // its error name, not just by its status.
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
  // A non-2xx answer that parses but has no error member still fails, with only its status.
  if (resp.Status < 200 || resp.Status > 299)
    return fail("oauth2 token endpoint answered " + std::to_string(resp.Status));
  if (f.accessToken.empty()) return fail("oauth2 token response has no access_token");
  Token t;
  t.AccessToken = std::move(f.accessToken);
  t.RefreshToken = std::move(f.refreshToken);
  // With nowMs 1,000,000 and expires_in 3600, ExpiresAt is 4,600,000. Without expires_in it stays
  // 0, which usable treats as never expiring.
  if (f.expiresIn) t.ExpiresAt = nowMs + *f.expiresIn * 1000;
  return t;
}

model::Auth tokenAuth(const model::Auth& a, std::string_view accessToken) {
  model::Auth out;
  out.Type = "apikey";
  // The only placements are "query" and the Authorization header; any other TokenPlacement value
  // gets the header.
  if (a.TokenPlacement == "query") {
    out.APIKeyIn = "query";
    out.APIKeyName = a.TokenParam.empty() ? "access_token" : a.TokenParam;
    out.APIKeyValue = accessToken;
    return out;
  }
  out.APIKeyName = "Authorization";
  // With an empty TokenPrefix and token "abc", the header value is "Bearer abc".
  out.APIKeyValue = a.TokenPrefix.empty() ? "Bearer" : a.TokenPrefix;
  out.APIKeyValue.append(" ").append(accessToken);
  return out;
}

std::string pkceChallenge(std::string_view verifier) {
  // Sized for the largest digest. Only the first len bytes, 32 for SHA-256, are encoded.
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned len = 0;
  EVP_Digest(verifier.data(), verifier.size(), d.data(), &len, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(d.data()), len));
}

// ---- waits for the user ------------------------------------------------------------------------------

// The user wait of one send, which a cancel of that send ends at once: the
// sleep between device-code polls, or the loopback listener's wait.
class Tokens::UserWait {
 public:
  // The cancel is sticky: later sleeps return at once, and a later attach cancels the new
  // listener. This covers a cancel that arrives before the wait has begun.
  void cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (listener_) listener_->cancel();
    woken_.notify_all();
  }
  // False when cancelled before d has passed.
  bool sleepFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    // wait_for with a predicate returns the predicate's value, so true means cancelled. If
    // cancelled_ was already set, it returns without sleeping.
    return !woken_.wait_for(lock, d, [&] { return cancelled_; });
  }
  // The listener a cancel reaches while it is attached (until detached,
  // which must come before the listener goes).
  void attach(LoopbackListener* l) {
    std::lock_guard lock(mu_);
    listener_ = l;
    // If the cancel came before attach, the listener is cancelled here. Otherwise await would run
    // until its deadline even though the send was already cancelled.
    if (l && cancelled_) l->cancel();
  }

 private:
  std::mutex mu_;
  std::condition_variable woken_;
  bool cancelled_ = false;
  LoopbackListener* listener_ = nullptr;
};

// get registers each flight's UserWait under its execId, and this hands the cancel to that table.
// Sends that joined a flight started by another execId cannot end it themselves.
void Tokens::cancel(const std::string& execId) { waits_.cancel(execId); }

void Tokens::cancelAll() { waits_.cancelAll(); }

// ---- the cache ---------------------------------------------------------------------------------------

Tokens::Tokens(std::function<int64_t()> now) : now_(now ? std::move(now) : systemNowMs) {}

// Each setter takes mu_ so it can run while gets are in flight. Readers copy the callback under
// the same lock.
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

void Tokens::onAuthorize(Authorize f) {
  std::lock_guard lock(mu_);
  authorize_ = std::move(f);
}

// With ExpiresAt 4,600,000, the token stops being usable once now_ reaches 4,570,000, giving 30 s
// of margin for the request that carries it.
bool Tokens::usable(const Token& t) const { return t.ExpiresAt == 0 || now_() < t.ExpiresAt - kRenewBeforeMs; }

Tokens::Got Tokens::get(const model::Auth& a, const model::Settings& settings, const SendToken& send,
                        std::string_view rejected, const std::string& execId) {
  const std::string key = tokenKey(a);
  std::unique_lock lock(mu_);
  auto cached = cache_.find(key);
  // rejected is the value a server just refused. Only a cached token with exactly that value is
  // bypassed, so a token already renewed by another send is reused instead of fetched again.
  if (cached != cache_.end() && usable(cached->second) && (rejected.empty() || cached->second.AccessToken != rejected))
    return {cached->second, false, {}};
  if (auto f = flights_.find(key); f != flights_.end()) {
    auto flight = f->second;
    // The shared_ptr keeps the flight alive after the runner erases it from flights_. The waiter
    // gets the runner's result, including its failure or its fresh flag.
    landed_.wait(lock, [&] { return flight->done; });
    return flight->result;
  }
  std::optional<Token> old;
  // Kept even when expired, for its refresh token.
  if (cached != cache_.end()) old = cached->second;
  auto flight = std::make_shared<Flight>();
  // Registered before unlocking, so any get for this key that arrives during the fetch joins it
  // instead of starting another.
  flights_.emplace(key, flight);
  lock.unlock();

  // Only the send that runs the flight can cancel its wait for the user;
  // that cancel ends the flight for every send waiting on it.
  auto wait = std::make_shared<UserWait>();
  std::optional<InflightTable<UserWait>::Entry> waiting;
  // The entry lives until get returns, so the wait can be cancelled through execId for the whole
  // fetch. An empty execId makes the wait uncancellable.
  if (!execId.empty()) waiting.emplace(waits_.add(execId, wait));
  Got got;
  try {
    got = fetch(a, settings, send, old, execId, *wait);
  } catch (const std::exception& e) {
    // An exception is turned into a failed Got, so the flight is still completed and its waiters
    // are released.
    got.failed = failedWith(std::string("oauth2 token request: ") + e.what());
  }
  if (got.token) got.token->Key = key;

  // Cache, flights_ and the flight's result change under a single lock, so a waiter woken by
  // landed_ never sees done without the result.
  lock.lock();
  if (got.token)
    cache_.insert_or_assign(key, *got.token);
  else
    cache_.erase(key);  // a token that cannot be renewed is no use
  flights_.erase(key);
  flight->done = true;
  flight->result = got;
  lock.unlock();
  // Notified after unlocking, and the callbacks run outside mu_ in notify.
  landed_.notify_all();
  notify(got.token);
  return got;
}

Tokens::Got Tokens::fetch(const model::Auth& a, const model::Settings& settings, const SendToken& send,
                          const std::optional<Token>& old, const std::string& execId, UserWait& wait) {
  auto attempt = [&](std::string_view grantType, const std::vector<std::pair<std::string, std::string>>& params) {
    Got got;
    // Every grant's token request and the authorization code exchange pass through here. A failure
    // keeps the endpoint's response as failed.
    auto req = tokenRequest(a, settings, grantType, params);
    if (!req) {
      got.failed = failedWith(req.error().message);
      return got;
    }
    model::Response resp = send(*req);
    auto token = readTokenResponse(resp, now_());
    if (!token) {
      // An oversized body is cleared before the response is returned as failed.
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
    // The refresh is tried for every grant whose old token holds a refresh token, before any
    // prompt or new grant.
    Got got = attempt("refresh_token", {{"refresh_token", old->RefreshToken}});
    // A server may keep the refresh token the same and not send it again.
    if (got.token && got.token->RefreshToken.empty()) got.token->RefreshToken = old->RefreshToken;
    // A failed refresh of an interactive grant is returned as it is, and the cache entry is then
    // erased by get. The next get after that prompts the user.
    if (got.token || !grantRunsUnattended(a.Grant)) return got;
  }
  if (a.TokenURL.empty()) return {std::nullopt, false, failedWith("oauth2: the record has no tokenUrl")};
  if (a.Grant == "client_credentials") return attempt("client_credentials", {});
  if (a.Grant == "password") return attempt("password", {{"username", a.Username}, {"password", a.Password}});
  if (a.Grant == "refresh_token") {
    if (a.RefreshToken.empty())
      return {std::nullopt, false, failedWith("oauth2: the refresh_token grant has no refreshToken")};
    // This grant uses the refresh token from the record itself. Once a token is cached, its own
    // refresh token, possibly rotated, is tried first above.
    return attempt("refresh_token", {{"refresh_token", a.RefreshToken}});
  }
  if (a.Grant == "device_code") return deviceFlow(a, settings, send, execId, wait);
  // The attempt lambda is passed as the Exchange, so the code exchange follows the same request,
  // parse and failure path as every other grant.
  if (a.Grant == "authorization_code") return authorizationCode(a, settings, execId, wait, attempt);
  return {std::nullopt, false, failedWith("oauth2: unknown grant " + quote(a.Grant))};
}

// RFC 8628: the device authorization request, the user told where to go,
// then the token endpoint polled at the server's interval (5 s more after
// each slow_down) until the user has signed in, the code expires or the
// send's time limit comes.
Tokens::Got Tokens::deviceFlow(const model::Auth& a, const model::Settings& settings, const SendToken& send,
                               const std::string& execId, UserWait& wait) {
  Device prompt;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_ and called without it, so a prompt that blocks or calls back into Tokens
    // cannot deadlock.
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
    // Explains a bad start through readTokenResponse, such as a transport error, an error member
    // or a non-JSON body. If that parse somehow yields a token, the message falls back to the
    // missing device_code and user_code.
    auto why = readTokenResponse(resp, now_());
    std::string message =
        why ? "oauth2 device authorization answered without device_code and user_code" : why.error().message;
    return {std::nullopt, false, failedWith(std::move(resp), std::move(message))};
  }
  const int64_t expiresIn = f.expiresIn.value_or(0);
  // verification_uri_complete is preferred, because it already carries the code.
  prompt({execId, f.verificationURIComplete.empty() ? f.verificationURI : f.verificationURIComplete, f.userCode,
          expiresIn});

  using Clock = std::chrono::steady_clock;
  int64_t limitMs = userWaitMs(settings);
  // The shorter of the two limits wins: with TimeoutMs 600000 and expires_in 300, polling stops
  // after 300000 ms.
  if (expiresIn > 0) limitMs = std::min(limitMs, expiresIn * 1000);
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  auto interval = std::chrono::seconds(f.interval.value_or(kDefaultPollSeconds));
  const std::string deviceCode = f.deviceCode;
  for (;;) {
    // Checked before sleeping. With a 5 s interval and 3 s left, the flow fails at once instead of
    // sleeping past the deadline.
    if (Clock::now() + interval > deadline)
      return failure("oauth2 device code: the user did not sign in within the time limit");
    if (!wait.sleepFor(interval)) return failure(std::string(kCancelled));
    auto next = tokenRequest(a, settings, kDeviceGrant, {{"device_code", deviceCode}});
    if (!next) return failure(next.error().message);
    resp = send(*next);
    TokenFields poll;
    if (resp.Error.empty() && resp.BodyIsText && readTokenFields(resp.BodyText, poll)) {
      // Only these two errors continue the loop. Any other error, including a transport failure,
      // ends the flow through readTokenResponse below.
      if (poll.error == "authorization_pending") continue;
      if (poll.error == "slow_down") {
        // Each slow_down adds 5 s for the rest of the flow: 5 s, then 10 s, then 15 s.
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

// RFC 6749 4.1 with PKCE (RFC 7636) and a loopback redirect (RFC 8252): the
// user is shown the authorization URL, the browser's redirect is read once
// on this machine, and its code exchanged with the verifier.
Tokens::Got Tokens::authorizationCode(const model::Auth& a, const model::Settings& settings, const std::string& execId,
                                      UserWait& wait, const Exchange& exchange) {
  Authorize show;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_ for the same reason as device_ in deviceFlow.
    show = authorize_;
  }
  auto failure = [](std::string message) { return Got{std::nullopt, false, failedWith(std::move(message))}; };
  if (!show)
    return failure("oauth2: the authorization_code grant needs the user to sign in, and no cached token is valid");
  if (a.AuthURL.empty()) return failure("oauth2: the authorization_code grant has no authUrl");
  auto target = redirectTarget(a.RedirectURI);
  if (!target) return failure(target.error().message);
  // 32 random bytes each. state ties the redirect to this sign-in; verifier is the PKCE secret and
  // never reaches the browser.
  auto state = randomBase64url(32);
  auto verifier = randomBase64url(32);
  if (!state || !verifier) return failure("oauth2 authorization: random source failed");
  const bool pkce = a.UsePKCE.value_or(true);
  // Opened before the authorization URL is built, because with port 0 only the bound port can go
  // into redirect_uri. The same redirect_uri must be sent again in the exchange.
  auto listener = LoopbackListener::open(target->bindHost, target->port);
  if (!listener) return failure("oauth2 authorization: " + listener.error().message);
  target->uri.set_port_number((*listener)->port());
  const std::string redirectUri(target->uri.buffer());
  auto url = authorizationURL(a, redirectUri, *state, pkce ? pkceChallenge(*verifier) : "");
  if (!url) return failure(url.error().message);

  // What the redirect said, as the browser is answered.
  std::string code, error;
  // The answer runs inside await and reports back through code and error. A redirect with a
  // mismatched state still ends the wait, and the error is raised after await.
  auto answer = [&](std::string_view query) {
    FormValues q = parseQuery(query);
    auto first = [&](const char* name) { return q.count(name) ? q[name].front() : std::string(); };
    // Checked first, so an error or code from a redirect that does not belong to this sign-in is
    // never acted upon.
    if (first("state") != *state) {
      error = "oauth2 authorization: the redirect's state does not match";
      return signInPage(400, "Sign-in failed",
                        "The redirect does not belong to this sign-in (its state does not match).");
    }
    if (!first("error").empty()) {
      std::string said = first("error");
      if (!first("error_description").empty()) said += ": " + first("error_description");
      error = "oauth2 authorization endpoint answered: " + said;
      return signInPage(400, "Sign-in failed", said);
    }
    code = first("code");
    if (code.empty()) {
      error = "oauth2 authorization: the redirect has no code";
      return signInPage(400, "Sign-in failed", "The redirect has no code.");
    }
    return signInPage(200, "Signed in", "The sign-in is done: you can close this window.");
  };
  // Attached before show, so a cancel issued while the user is being shown the URL already reaches
  // the listener.
  wait.attach(listener->get());
  struct Detach {
    UserWait& wait;
    ~Detach() { wait.attach(nullptr); }
  } detach{wait};
  show({execId, *url});
  const auto deadline = LoopbackListener::Clock::now() + std::chrono::milliseconds(userWaitMs(settings));
  auto got = (*listener)->await(target->path, deadline, answer);
  if (!got) return failure("oauth2 authorization: " + got.error().message);
  // Reported with the engine's own cancel message, so a cancelled sign-in reads like any cancelled
  // request.
  if (got->end == LoopbackEnd::Cancelled) return failure(std::string(kCancelled));
  if (got->end == LoopbackEnd::TimedOut)
    return failure("oauth2 authorization: the user did not sign in within the time limit");
  if (!error.empty()) return failure(error);
  Params params{{"code", code}, {"redirect_uri", redirectUri}};
  // The verifier is sent only when the challenge went out. A server given no challenge gets no
  // verifier.
  if (pkce) params.emplace_back("code_verifier", *verifier);
  return exchange("authorization_code", params);
}

void Tokens::notify(const std::optional<Token>& obtained) {
  Obtained o;
  Changed c;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_ and called after it is released. The header allows these callbacks to run
    // on many threads at once.
    o = obtained_;
    c = changed_;
  }
  // Obtained runs only for a new token. Changed runs after every fetch, success or failure,
  // because a failure erases the cache entry.
  if (obtained && o) o(*obtained);
  if (c) c();
}

std::vector<Token> Tokens::all() const {
  std::lock_guard lock(mu_);
  std::vector<Token> out;
  // Values are copied out in key order under the lock; callers use this to persist the cache.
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
  // Listeners are told only when something was really erased.
  if (removed) notify(std::nullopt);
  return removed;
}

void Tokens::clear() {
  {
    std::lock_guard lock(mu_);
    cache_.clear();
  }
  // Listeners are told even when the cache was already empty.
  notify(std::nullopt);
}

}  // namespace quorbel::auth
