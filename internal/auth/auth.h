#pragma once
// Authentication: what each kind of auth record does to one execution.
//
// A kind acts through one of four hooks. Today's kinds (basic, bearer, API
// key) put one header or query parameter on the request. The others act
// later or elsewhere: a challenge kind is an engine option (the server's
// challenge is answered with a second round trip), a signer sees the final
// method, URL, headers and body, and a token source fetches, caches and
// refreshes a token that then goes on the request like a parameter.

#include <optional>
#include <string>
#include <string_view>

#include "auth/sigv4.h"
#include "common/result.h"
#include "model/model.h"

namespace quorbel::auth {

enum class Hook {
  Param,        // one header or query parameter
  Challenge,    // an engine option with a challenge and a second round trip
  Signer,       // a signature over the final request
  TokenSource,  // a token fetched, cached and refreshed
};

// One header or query parameter. It replaces every value of the same
// header name (compared exactly) or of the same query parameter name.
struct Param {
  bool inQuery = false;
  std::string name;  // a header name in canonical form
  std::string value;
};

// The scheme a challenge kind answers the server's 401 with; libcurl runs
// the protocol.
enum class Scheme { Digest, NTLM, Negotiate };

// The scheme's name as a record's "type" says it: "digest", "ntlm",
// "negotiate".
std::string_view schemeName(Scheme scheme);

// What the engine answers a challenge with.
struct Challenge {
  Scheme scheme;
  std::string user;  // "DOMAIN\\user" for NTLM with a domain
  std::string password;
  // Negotiate: the Kerberos service (empty: "HTTP"), and where the ticket
  // comes from: a ticket cache, a client keytab, or (both empty) the
  // environment's default cache.
  std::string serviceName{};
  std::string ccache{};
  std::string keytab{};
};

struct Kind {
  std::string_view type;  // the record's "type", compared exactly
  Hook hook;
  // Param kinds: what the record puts on the request (none when its fields
  // say nothing to send).
  std::optional<Param> (*param)(const model::Auth&) = nullptr;
  // Challenge kinds: the credentials the engine answers with.
  std::optional<Challenge> (*challenge)(const model::Auth&) = nullptr;
  // Signer kinds: the signature's settings, or why the record cannot sign.
  Result<sigv4::Config> (*signer)(const model::Auth&) = nullptr;
};

// The kind of a record's type; nullptr for none (no auth, or a type this
// system does not know, which adds nothing).
const Kind* kindOf(std::string_view type);

// What a parameter kind puts on the request. Basic: "Authorization: Basic
// base64(user:pass)", even when both are empty. Bearer: "Authorization:
// Bearer token" when there is a token. API key: the value under its name, as
// a header (name in canonical form) or a query parameter, when the name is
// not empty. Every other record adds none.
std::optional<Param> paramOf(const model::Auth& auth);

// What a challenge kind answers the server's challenge with. Digest: the
// username and password. NTLM: the same, the user as "DOMAIN\\user" when a
// domain is given. None without a username. Negotiate: the service name,
// ticket cache and keytab, with no username. None for every other record.
std::optional<Challenge> challengeOf(const model::Auth& auth);

// An Authorization header value as a Response shows it: the scheme, and
// every secret part as "…". An AWS signature keeps its scope and signed
// headers and loses its access key and signature ("AWS4-HMAC-SHA256
// Credential=…/20150830/us-east-1/iam/aws4_request, SignedHeaders=…,
// Signature=…"); any other keeps its first word ("Basic …", "Bearer …").
std::string redactedAuthorization(std::string_view value);

// Whether a field of the record is a word that chooses behaviour ("type",
// "apiKeyIn", "awsMode", and oauth2's "grant", "clientAuth", "tokenPlacement") rather than text the user writes; every
// other text field takes variables.
bool isChoiceField(std::string_view key);

}  // namespace quorbel::auth
