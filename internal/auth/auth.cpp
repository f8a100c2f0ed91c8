/*
 * Maps each auth record's type to a kind through the kKinds table, and builds what that kind adds:
 * a header or query parameter, challenge credentials, or SigV4 settings. kindOf finds the table
 * entry. paramOf and challengeOf look up the kind and call its hook, and yield nothing when the
 * type is unknown or the kind lacks that hook. redactedAuthorization and isChoiceField stand apart
 * and only inspect strings.
 */
#include "auth/auth.h"

#include <algorithm>
#include <array>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/httptext.h"

namespace quorbel::auth {

namespace {

// Always yields a header: an empty user and password still give the base64 of ":".
std::optional<Param> basicParam(const model::Auth& auth) {
  std::string pair = auth.BasicUser;
  pair.append(":").append(auth.BasicPass);
  return Param{false, "Authorization", "Basic " + base64Encode(pair)};
}

std::optional<Param> bearerParam(const model::Auth& auth) {
  if (auth.BearerToken.empty()) return std::nullopt;
  return Param{false, "Authorization", "Bearer " + auth.BearerToken};
}

std::optional<Param> apiKeyParam(const model::Auth& auth) {
  if (auth.APIKeyName.empty()) return std::nullopt;
  // Only the exact word "query" puts the key in the query; any other APIKeyIn, empty included,
  // sends it as a header.
  if (auth.APIKeyIn == "query") return Param{true, auth.APIKeyName, auth.APIKeyValue};
  return Param{false, canonicalHeaderKey(auth.APIKeyName), auth.APIKeyValue};
}

std::optional<Challenge> digestChallenge(const model::Auth& auth) {
  if (auth.Username.empty()) return std::nullopt;
  return Challenge{Scheme::Digest, auth.Username, auth.Password};
}

std::optional<Challenge> ntlmChallenge(const model::Auth& auth) {
  if (auth.Username.empty()) return std::nullopt;
  // For example, Domain "LAB" and Username "svc" give the user "LAB\svc".
  std::string user = auth.Domain.empty() ? auth.Username : auth.Domain + "\\" + auth.Username;
  return Challenge{Scheme::NTLM, std::move(user), auth.Password};
}

std::optional<Challenge> negotiateChallenge(const model::Auth& auth) {
  // Yields a challenge even with every field empty; the ticket then comes from the default cache.
  return Challenge{Scheme::Negotiate, {}, {}, auth.ServiceName, auth.CCache, auth.Keytab};
}

// AWS Signature V4: the record's keys, scope and mode.
Result<sigv4::Config> awsConfig(const model::Auth& auth) {
  // An empty mode counts as header mode; any other word is refused before any key is copied.
  if (!auth.AWSMode.empty() && auth.AWSMode != "header" && auth.AWSMode != "query")
    return fail("aws signature: awsMode must be \"header\" or \"query\", not " + quote(auth.AWSMode));
  sigv4::Config c = sigv4::configFor(auth.Service);
  c.accessKey = auth.AccessKey;
  c.secretKey = auth.SecretKey;
  c.sessionToken = auth.SessionToken;
  c.region = auth.Region;
  c.inQuery = auth.AWSMode == "query";
  // An Expires of 0 leaves the expiry that configFor chose for the service.
  if (auth.Expires != 0) c.expires = auth.Expires;
  // A presigned S3 URL is made before anyone knows the body it will carry.
  c.unsignedPayload = auth.UnsignedPayload || (c.inQuery && c.service == "s3");
  return c;
}

// kindOf searches in order, so the first entry with a given type wins. oauth2 carries no function,
// so paramOf and challengeOf yield nothing for it.
constexpr std::array kKinds{
    Kind{"basic", Hook::Param, basicParam},
    Kind{"bearer", Hook::Param, bearerParam},
    Kind{"apikey", Hook::Param, apiKeyParam},
    Kind{"digest", Hook::Challenge, nullptr, digestChallenge},
    Kind{"ntlm", Hook::Challenge, nullptr, ntlmChallenge},
    Kind{"negotiate", Hook::Challenge, nullptr, negotiateChallenge},
    Kind{"awsv4", Hook::Signer, nullptr, nullptr, awsConfig},
    Kind{"oauth2", Hook::TokenSource},
};

}  // namespace

const Kind* kindOf(std::string_view type) {
  auto it = std::ranges::find(kKinds, type, &Kind::type);
  return it == kKinds.end() ? nullptr : &*it;
}

std::optional<Param> paramOf(const model::Auth& auth) {
  const Kind* kind = kindOf(auth.Type);
  if (!kind || !kind->param) return std::nullopt;
  return kind->param(auth);
}

std::optional<Challenge> challengeOf(const model::Auth& auth) {
  const Kind* kind = kindOf(auth.Type);
  if (!kind || !kind->challenge) return std::nullopt;
  return kind->challenge(auth);
}

std::string_view schemeName(Scheme scheme) {
  switch (scheme) {
    case Scheme::Digest: return "digest";
    case Scheme::NTLM: return "ntlm";
    case Scheme::Negotiate: return "negotiate";
  }
  // Reached only for a value outside the enum's three names; yields an empty name.
  return {};
}

std::string redactedAuthorization(std::string_view value) {
  constexpr std::string_view kEllipsis = "\u2026";
  const std::string_view scheme = value.substr(0, value.find(' '));
  // A value with no space has no scheme word apart from its credentials, so it shows only the
  // ellipsis.
  if (scheme.size() == value.size()) return std::string(kEllipsis);
  std::string out(scheme);
  // Every scheme but SigV4's keeps only its first word: "Bearer abc" gives "Bearer …".
  if (scheme != sigv4::kAlgorithm) return out.append(" ").append(kEllipsis);
  // "Credential=KEY/scope, SignedHeaders=a;b, Signature=hex"
  std::string_view rest = value.substr(scheme.size() + 1);
  std::string_view sep = " ";
  while (!rest.empty()) {
    std::string_view part = rest.substr(0, rest.find(','));
    // The min covers the last part, which has no comma after it to skip.
    rest.remove_prefix(std::min(rest.size(), part.size() + 1));
    part = trimHTTPSpace(part);
    out.append(sep);
    sep = ", ";
    if (part.starts_with("SignedHeaders=")) {
      out.append(part);
      continue;
    }
    // Keeps the key and "=" and hides the value. A part without "=" keeps nothing before the
    // ellipsis, since npos + 1 wraps to 0. A Credential also keeps its scope: "Credential=KEY/r/s"
    // gives "Credential=…/r/s".
    out.append(part.substr(0, part.find('=') + 1)).append(kEllipsis);
    if (part.starts_with("Credential=") && part.find('/') != std::string_view::npos)
      out.append(part.substr(part.find('/')));
  }
  return out;
}

bool isChoiceField(std::string_view key) {
  // Exact, case-sensitive comparison.
  return key == "type" || key == "apiKeyIn" || key == "awsMode" || key == "grant" || key == "clientAuth" ||
         key == "tokenPlacement";
}

}  // namespace quorbel::auth
