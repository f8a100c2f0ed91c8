#pragma once
// The records of requests, responses, environments, collections and history
// rows, each with its JSON field table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "json/json.h"
#include "tls/identity.h"

namespace quorbel::model {

using json::field;
using json::kOmitEmpty;
using Protocol = std::string;

template <class T>
using List = std::optional<std::vector<T>>;  // absent → null, empty → []

struct KV {
  bool Enabled = false;
  std::string Key;
  std::string Value;
  bool operator==(const KV&) const = default;
};
constexpr auto jsonFields(std::type_identity<KV>) {
  return std::tuple{field("enabled", &KV::Enabled), field("key", &KV::Key), field("value", &KV::Value)};
}

struct FormField {
  bool Enabled = false;
  std::string Key;
  std::string Value;
  std::string Type;
  bool operator==(const FormField&) const = default;
};
constexpr auto jsonFields(std::type_identity<FormField>) {
  return std::tuple{field("enabled", &FormField::Enabled), field("key", &FormField::Key),
                    field("value", &FormField::Value), field("type", &FormField::Type)};
}

struct Body {
  std::string Mode;
  std::string Raw;
  std::string RawLang;
  std::string GraphQLVariables;
  List<FormField> Form;
  List<KV> URLEncoded;
  std::string BinaryPath;
  bool operator==(const Body&) const = default;
};
constexpr auto jsonFields(std::type_identity<Body>) {
  return std::tuple{field("mode", &Body::Mode),
                    field("raw", &Body::Raw),
                    field("rawLang", &Body::RawLang),
                    field("graphqlVariables", &Body::GraphQLVariables),
                    field("form", &Body::Form),
                    field("urlEncoded", &Body::URLEncoded),
                    field("binaryPath", &Body::BinaryPath)};
}

// A signed JWT that authenticates an OAuth 2.0 client at the token endpoint
// in place of a secret (private_key_jwt, RFC 7523 2.2).
struct ClientAssertion {
  std::string KeyFile;  // PEM private key: RSA, or EC on P-256
  std::string Alg{};    // "RS256" | "ES256"; empty: by the key's type
  std::string Kid{};    // the JWT header's "kid", for a server that needs it
  bool operator==(const ClientAssertion&) const = default;
};
constexpr auto jsonFields(std::type_identity<ClientAssertion>) {
  return std::tuple{field("keyFile", &ClientAssertion::KeyFile), field("alg", &ClientAssertion::Alg, kOmitEmpty),
                    field("kid", &ClientAssertion::Kid, kOmitEmpty)};
}

struct Auth {
  std::string Type;
  std::string BearerToken;
  std::string BasicUser;
  std::string BasicPass;
  std::string APIKeyName;
  std::string APIKeyValue;
  std::string APIKeyIn;
  std::string Username{};  // digest and ntlm
  std::string Password{};
  std::string Domain{};  // ntlm
  // AWS Signature V4 ("awsv4"): a signature over the request as sent.
  std::string AccessKey{};
  std::string SecretKey{};
  std::string SessionToken{};
  std::string Region{};
  std::string Service{};
  std::string AWSMode{};         // "header" (or empty) | "query": a presigned URL
  int64_t Expires = 0;           // query mode: seconds the URL is valid; 0: 3600
  bool UnsignedPayload = false;  // the body is not hashed ("UNSIGNED-PAYLOAD")
  // Negotiate (SPNEGO/Kerberos): the ticket cache of the environment unless
  // one of these names another.
  std::string ServiceName{};  // the service part of "HTTP@host"; empty: "HTTP"
  std::string CCache{};       // a ticket cache ("FILE:/path", or a path)
  std::string Keytab{};       // a client keytab whose first principal logs in
  // OAuth 2.0 ("oauth2"): a token from the token endpoint; username and
  // password above serve the password grant.
  std::string Grant{};  // client_credentials | password | refresh_token | authorization_code | device_code
  std::string TokenURL{};
  std::string AuthURL{};
  std::string DeviceAuthURL{};
  std::string ClientID{};
  std::string ClientSecret{};
  std::string ClientAuth{};  // "basic" (or empty) | "body" | "none"
  std::string Scope{};
  std::string Audience{};
  std::string Resource{};
  std::string RedirectURI{};
  std::optional<bool> UsePKCE{};  // authorization_code: unset means S256
  std::string RefreshToken{};     // the refresh_token grant's token
  List<KV> ExtraParams{};         // more token request parameters
  std::string TokenPlacement{};   // "header" (or empty) | "query"
  std::string TokenPrefix{};      // header: empty means "Bearer"
  std::string TokenParam{};       // query: empty means "access_token"
  // A signed JWT in place of clientSecret.
  std::optional<model::ClientAssertion> ClientAssertion{};
  bool operator==(const Auth&) const = default;
};
constexpr auto jsonFields(std::type_identity<Auth>) {
  return std::tuple{field("type", &Auth::Type),
                    field("bearerToken", &Auth::BearerToken),
                    field("basicUser", &Auth::BasicUser),
                    field("basicPass", &Auth::BasicPass),
                    field("apiKeyName", &Auth::APIKeyName),
                    field("apiKeyValue", &Auth::APIKeyValue),
                    field("apiKeyIn", &Auth::APIKeyIn),
                    field("username", &Auth::Username, kOmitEmpty),
                    field("password", &Auth::Password, kOmitEmpty),
                    field("domain", &Auth::Domain, kOmitEmpty),
                    field("accessKey", &Auth::AccessKey, kOmitEmpty),
                    field("secretKey", &Auth::SecretKey, kOmitEmpty),
                    field("sessionToken", &Auth::SessionToken, kOmitEmpty),
                    field("region", &Auth::Region, kOmitEmpty),
                    field("service", &Auth::Service, kOmitEmpty),
                    field("awsMode", &Auth::AWSMode, kOmitEmpty),
                    field("expires", &Auth::Expires, kOmitEmpty),
                    field("unsignedPayload", &Auth::UnsignedPayload, kOmitEmpty),
                    field("serviceName", &Auth::ServiceName, kOmitEmpty),
                    field("ccache", &Auth::CCache, kOmitEmpty),
                    field("keytab", &Auth::Keytab, kOmitEmpty),
                    field("grant", &Auth::Grant, kOmitEmpty),
                    field("tokenUrl", &Auth::TokenURL, kOmitEmpty),
                    field("authUrl", &Auth::AuthURL, kOmitEmpty),
                    field("deviceAuthUrl", &Auth::DeviceAuthURL, kOmitEmpty),
                    field("clientId", &Auth::ClientID, kOmitEmpty),
                    field("clientSecret", &Auth::ClientSecret, kOmitEmpty),
                    field("clientAuth", &Auth::ClientAuth, kOmitEmpty),
                    field("scope", &Auth::Scope, kOmitEmpty),
                    field("audience", &Auth::Audience, kOmitEmpty),
                    field("resource", &Auth::Resource, kOmitEmpty),
                    field("redirectUri", &Auth::RedirectURI, kOmitEmpty),
                    field("usePkce", &Auth::UsePKCE, kOmitEmpty),
                    field("refreshToken", &Auth::RefreshToken, kOmitEmpty),
                    field("extraParams", &Auth::ExtraParams, kOmitEmpty),
                    field("tokenPlacement", &Auth::TokenPlacement, kOmitEmpty),
                    field("tokenPrefix", &Auth::TokenPrefix, kOmitEmpty),
                    field("tokenParam", &Auth::TokenParam, kOmitEmpty),
                    field("clientAssertion", &Auth::ClientAssertion, kOmitEmpty)};
}

// Credentials for the proxy (fixed or from the environment): "basic",
// "digest", "ntlm" or "negotiate"; they win over any in the proxy URL.
struct ProxyAuth {
  std::string Type;
  std::string Username{};
  std::string Password{};  // never logged
  bool operator==(const ProxyAuth&) const = default;
};
constexpr auto jsonFields(std::type_identity<ProxyAuth>) {
  return std::tuple{field("type", &ProxyAuth::Type), field("username", &ProxyAuth::Username, kOmitEmpty),
                    field("password", &ProxyAuth::Password, kOmitEmpty)};
}

struct Settings {
  int64_t TimeoutMs = 0;  // 0 or less: kDefaultTimeoutMs
  bool FollowRedirects = false;
  int64_t MaxRedirects = 0;
  bool InsecureSkipVerify = false;
  std::string Proxy;
  std::string CACertPath{};                     // PEM CA certificates trusted besides the system's
  std::string ClientCertPath{};                 // PEM chain, or a PKCS#12 file (.p12/.pfx)
  std::string ClientKeyPath{};                  // PEM key; empty for PKCS#12
  std::string ClientKeyPassphrase{};            // never logged
  List<KV> HostOverrides{};                     // "host[:port]" → "address[:port]"
  bool NoCookies = false;                       // neither send nor keep cookies, whatever the workspace does
  std::optional<model::ProxyAuth> ProxyAuth{};  // absent: none beyond the proxy URL's
  // The Response shows a basic or bearer Authorization header too (others
  // show theirs always), its secret part as "…".
  bool ShowAuthorization = false;
  bool operator==(const Settings&) const = default;
};
constexpr auto jsonFields(std::type_identity<Settings>) {
  return std::tuple{field("timeoutMs", &Settings::TimeoutMs),
                    field("followRedirects", &Settings::FollowRedirects),
                    field("maxRedirects", &Settings::MaxRedirects),
                    field("insecureSkipVerify", &Settings::InsecureSkipVerify),
                    field("proxy", &Settings::Proxy),
                    field("caCertPath", &Settings::CACertPath, kOmitEmpty),
                    field("clientCertPath", &Settings::ClientCertPath, kOmitEmpty),
                    field("clientKeyPath", &Settings::ClientKeyPath, kOmitEmpty),
                    field("clientKeyPassphrase", &Settings::ClientKeyPassphrase, kOmitEmpty),
                    field("hostOverrides", &Settings::HostOverrides, kOmitEmpty),
                    field("noCookies", &Settings::NoCookies, kOmitEmpty),
                    field("proxyAuth", &Settings::ProxyAuth, kOmitEmpty),
                    field("showAuthorization", &Settings::ShowAuthorization, kOmitEmpty)};
}

// The identity, CA bundle and host overrides the settings name, loaded.
inline Result<TLSSetup> tlsSetupOf(const Settings& s) {
  std::vector<std::pair<std::string, std::string>> rows;
  if (s.HostOverrides)
    for (const KV& kv : *s.HostOverrides)
      if (kv.Enabled) rows.emplace_back(kv.Key, kv.Value);
  return loadTLSSetup(s.CACertPath, s.ClientCertPath, s.ClientKeyPath, s.ClientKeyPassphrase, rows);
}

struct GRPCSpec {
  std::string Target;
  std::string Service;
  std::string Method;
  bool Plaintext = false;
  List<KV> Metadata;
  std::string Message;
  List<std::string> Messages;
  std::string DescriptorSource;
  List<std::string> ProtoFiles;
  List<std::string> ProtoImportPaths;
  bool operator==(const GRPCSpec&) const = default;
};
constexpr auto jsonFields(std::type_identity<GRPCSpec>) {
  return std::tuple{field("target", &GRPCSpec::Target),         field("service", &GRPCSpec::Service),
                    field("method", &GRPCSpec::Method),         field("plaintext", &GRPCSpec::Plaintext),
                    field("metadata", &GRPCSpec::Metadata),     field("message", &GRPCSpec::Message),
                    field("messages", &GRPCSpec::Messages),     field("descriptorSource", &GRPCSpec::DescriptorSource),
                    field("protoFiles", &GRPCSpec::ProtoFiles), field("protoImportPaths", &GRPCSpec::ProtoImportPaths)};
}

struct WSSpec {
  List<std::string> Subprotocols;
  int64_t PingIntervalMs = 0;
  bool operator==(const WSSpec&) const = default;
};
constexpr auto jsonFields(std::type_identity<WSSpec>) {
  return std::tuple{field("subprotocols", &WSSpec::Subprotocols), field("pingIntervalMs", &WSSpec::PingIntervalMs)};
}

struct Timings {
  double DNSMs = 0;
  double ConnectMs = 0;
  double TLSMs = 0;
  double TTFBMs = 0;
  double DownloadMs = 0;
  double TotalMs = 0;
  bool operator==(const Timings&) const = default;
};
constexpr auto jsonFields(std::type_identity<Timings>) {
  return std::tuple{field("dnsMs", &Timings::DNSMs),           field("connectMs", &Timings::ConnectMs),
                    field("tlsMs", &Timings::TLSMs),           field("ttfbMs", &Timings::TTFBMs),
                    field("downloadMs", &Timings::DownloadMs), field("totalMs", &Timings::TotalMs)};
}

struct TLSInfo {
  std::string Version;
  std::string CipherSuite;
  std::string Issuer;
  std::string Subject;
  Time NotAfter;
  std::string ClientCertificate{};  // subject CN of the certificate we presented
  bool operator==(const TLSInfo&) const = default;
};
constexpr auto jsonFields(std::type_identity<TLSInfo>) {
  return std::tuple{
      field("version", &TLSInfo::Version),   field("cipherSuite", &TLSInfo::CipherSuite),
      field("issuer", &TLSInfo::Issuer),     field("subject", &TLSInfo::Subject),
      field("notAfter", &TLSInfo::NotAfter), field("clientCertificate", &TLSInfo::ClientCertificate, kOmitEmpty)};
}

// A check of a response: subject, op, expected value (see checks/checks.h).
struct Assertion {
  bool Enabled = false;
  std::string Subject;
  std::string Op;
  std::string Value;
  bool operator==(const Assertion&) const = default;
};
constexpr auto jsonFields(std::type_identity<Assertion>) {
  return std::tuple{field("enabled", &Assertion::Enabled), field("subject", &Assertion::Subject),
                    field("op", &Assertion::Op), field("value", &Assertion::Value)};
}

// Sets a runtime variable from a subject of the response.
struct Capture {
  bool Enabled = false;
  std::string Variable;
  std::string Subject;
  bool operator==(const Capture&) const = default;
};
constexpr auto jsonFields(std::type_identity<Capture>) {
  return std::tuple{field("enabled", &Capture::Enabled), field("variable", &Capture::Variable),
                    field("subject", &Capture::Subject)};
}

struct AssertionResult {
  std::string Subject;
  std::string Op;
  std::string Value;
  bool Passed = false;
  std::string Actual;
  std::string Error;
  bool operator==(const AssertionResult&) const = default;
};
constexpr auto jsonFields(std::type_identity<AssertionResult>) {
  return std::tuple{field("subject", &AssertionResult::Subject),
                    field("op", &AssertionResult::Op),
                    field("value", &AssertionResult::Value),
                    field("passed", &AssertionResult::Passed),
                    field("actual", &AssertionResult::Actual, kOmitEmpty),
                    field("error", &AssertionResult::Error, kOmitEmpty)};
}

// The time limit of an execution (a send, a call, a handshake) that sets none.
constexpr int64_t kDefaultTimeoutMs = 30000;

// The most of a response body an execution keeps (BodyBase64), and the most
// of that given as text (BodyText); BodyTruncated tells either cut.
constexpr size_t kMaxCapturedBodyBytes = size_t{64} << 20;
constexpr size_t kMaxInlineBodyTextBytes = size_t{8} << 20;

// A cookie that a response stored or deleted, as the Response lists it:
// never its value.
struct CookieSet {
  std::string Name;
  std::string Domain;
  std::string Path;
  Time Expires;  // unset: a session cookie
  bool Secure = false;
  bool HttpOnly = false;
  bool HostOnly = false;
  std::string SameSite;  // "Strict", "Lax", "None"; empty when not given
  bool Deleted = false;  // an expiry in the past removed the stored cookie
  bool operator==(const CookieSet&) const = default;
};
constexpr auto jsonFields(std::type_identity<CookieSet>) {
  return std::tuple{field("name", &CookieSet::Name),
                    field("domain", &CookieSet::Domain),
                    field("path", &CookieSet::Path),
                    field("expires", &CookieSet::Expires, kOmitEmpty),
                    field("secure", &CookieSet::Secure),
                    field("httpOnly", &CookieSet::HttpOnly),
                    field("hostOnly", &CookieSet::HostOnly),
                    field("sameSite", &CookieSet::SameSite, kOmitEmpty),
                    field("deleted", &CookieSet::Deleted, kOmitEmpty)};
}

struct Response {
  std::string ID;
  std::string RequestID;
  model::Protocol Protocol;
  std::string Method;
  std::string URL;
  int64_t Status = 0;
  std::string StatusText;
  std::string Proto;
  List<KV> Headers;
  std::string BodyBase64;
  std::string BodyText;
  bool BodyIsText = false;
  bool BodyTruncated = false;
  int64_t Size = 0;
  model::Timings Timings;
  std::string RemoteAddr;
  std::optional<TLSInfo> TLS;
  List<std::string> Redirects;
  List<CookieSet> CookiesSet;  // by the cookie jar the execution used
  std::string Error;
  Time At;
  List<AssertionResult> Assertions;
  List<KV> Captures;  // the variables the captures set
  // A challenge kind's scheme ("digest", "ntlm", "negotiate") when the final
  // request carried its Authorization; a connection NTLM already
  // authenticated carries none.
  std::string AuthScheme{};
  // The final request's Authorization header with its secret parts as "…"
  // (awsv4 and oauth2 always; basic and bearer with showAuthorization).
  std::string Authorization{};
  bool operator==(const Response&) const = default;
};
constexpr auto jsonFields(std::type_identity<Response>) {
  return std::tuple{field("id", &Response::ID),
                    field("requestId", &Response::RequestID),
                    field("protocol", &Response::Protocol),
                    field("method", &Response::Method),
                    field("url", &Response::URL),
                    field("status", &Response::Status),
                    field("statusText", &Response::StatusText),
                    field("proto", &Response::Proto),
                    field("headers", &Response::Headers),
                    field("bodyBase64", &Response::BodyBase64),
                    field("bodyText", &Response::BodyText),
                    field("bodyIsText", &Response::BodyIsText),
                    field("bodyTruncated", &Response::BodyTruncated),
                    field("size", &Response::Size),
                    field("timings", &Response::Timings),
                    field("remoteAddr", &Response::RemoteAddr),
                    field("authScheme", &Response::AuthScheme, kOmitEmpty),
                    field("authorization", &Response::Authorization, kOmitEmpty),
                    field("tls", &Response::TLS, kOmitEmpty),
                    field("redirects", &Response::Redirects, kOmitEmpty),
                    field("cookiesSet", &Response::CookiesSet, kOmitEmpty),
                    field("error", &Response::Error, kOmitEmpty),
                    field("at", &Response::At),
                    field("assertions", &Response::Assertions, kOmitEmpty),
                    field("captures", &Response::Captures, kOmitEmpty)};
}

struct SavedResponse {
  std::string ID;
  std::string Name;
  Time At;
  model::Response Response;
  bool operator==(const SavedResponse&) const = default;
};
constexpr auto jsonFields(std::type_identity<SavedResponse>) {
  return std::tuple{field("id", &SavedResponse::ID), field("name", &SavedResponse::Name),
                    field("at", &SavedResponse::At), field("response", &SavedResponse::Response)};
}

// A response saved with a request for a mock server to answer with.
struct Example {
  std::string Name;
  int64_t Status = 200;
  List<KV> Headers;
  std::string Body;
  bool operator==(const Example&) const = default;
};
constexpr auto jsonFields(std::type_identity<Example>) {
  return std::tuple{field("name", &Example::Name), field("status", &Example::Status),
                    field("headers", &Example::Headers, kOmitEmpty), field("body", &Example::Body)};
}

struct Request {
  std::string ID;
  std::string Name;
  model::Protocol Protocol;
  std::string Method;
  std::string URL;
  List<KV> Headers;
  List<KV> Query;
  model::Body Body;
  model::Auth Auth;
  GRPCSpec GRPC;
  WSSpec WS;
  model::Settings Settings;
  std::string Notes;
  List<SavedResponse> SavedResponses;
  List<Assertion> Assertions;
  List<Capture> Captures;
  List<Example> Examples;
  // Not stored: the settings an "oauth2" record's token request goes with,
  // which the pipeline completes for the token endpoint's host rather than
  // the request's. Absent: the request's own.
  std::optional<model::Settings> TokenSettings{};
  bool operator==(const Request&) const = default;
};
constexpr auto jsonFields(std::type_identity<Request>) {
  return std::tuple{field("id", &Request::ID),
                    field("name", &Request::Name),
                    field("protocol", &Request::Protocol),
                    field("method", &Request::Method),
                    field("url", &Request::URL),
                    field("headers", &Request::Headers),
                    field("query", &Request::Query),
                    field("body", &Request::Body),
                    field("auth", &Request::Auth),
                    field("grpc", &Request::GRPC),
                    field("ws", &Request::WS),
                    field("settings", &Request::Settings),
                    field("notes", &Request::Notes, kOmitEmpty),
                    field("savedResponses", &Request::SavedResponses, kOmitEmpty),
                    field("assertions", &Request::Assertions, kOmitEmpty),
                    field("captures", &Request::Captures, kOmitEmpty),
                    field("examples", &Request::Examples, kOmitEmpty)};
}

struct Environment {
  std::string ID;
  std::string Name;
  List<KV> Vars;
  bool operator==(const Environment&) const = default;
};
constexpr auto jsonFields(std::type_identity<Environment>) {
  return std::tuple{field("id", &Environment::ID), field("name", &Environment::Name),
                    field("vars", &Environment::Vars)};
}

struct Collection {
  std::string ID;
  std::string Name;
  List<Request> Requests;
  List<KV> Headers;
  std::optional<model::Auth> Auth;
  bool operator==(const Collection&) const = default;
};
constexpr auto jsonFields(std::type_identity<Collection>) {
  return std::tuple{field("id", &Collection::ID), field("name", &Collection::Name),
                    field("requests", &Collection::Requests), field("headers", &Collection::Headers, kOmitEmpty),
                    field("auth", &Collection::Auth, kOmitEmpty)};
}

struct HistoryEntry {
  std::string ID;
  Time At;
  model::Protocol Protocol;
  std::string Method;
  std::string URL;
  int64_t Status = 0;
  double DurationMs = 0;
  int64_t Size = 0;
  std::string Error;
  std::string Name;
  bool operator==(const HistoryEntry&) const = default;
};
constexpr auto jsonFields(std::type_identity<HistoryEntry>) {
  return std::tuple{field("id", &HistoryEntry::ID),
                    field("at", &HistoryEntry::At),
                    field("protocol", &HistoryEntry::Protocol),
                    field("method", &HistoryEntry::Method),
                    field("url", &HistoryEntry::URL),
                    field("status", &HistoryEntry::Status),
                    field("durationMs", &HistoryEntry::DurationMs),
                    field("size", &HistoryEntry::Size),
                    field("error", &HistoryEntry::Error, kOmitEmpty),
                    field("name", &HistoryEntry::Name, kOmitEmpty)};
}

}  // namespace quorbel::model
