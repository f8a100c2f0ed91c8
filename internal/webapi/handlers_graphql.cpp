// GraphQL schemas by introspection, and checking queries against them.
//
// Introspection is a send like any other (variables, the workspace's policy,
// auth, cookies, certificates, proxy): the request given names the endpoint,
// and its body is replaced with the introspection query. Schemas are kept in
// memory per endpoint and auth identity: a hash of the URL, headers, auth
// record and client certificate as sent, so a secret is never kept as a key
// and a change of token fetches the schema of what that token may see.

#include <deque>
#include <memory>
#include <mutex>

#include "auth/sigv4.h"
#include "common/ascii.h"
#include "common/base64.h"
#include "common/random.h"
#include "exec/exec.h"
#include "graphql/schema.h"
#include "graphql/validate.h"
#include "json/value.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/state.h"

namespace quorbel::webapi {

namespace {

// The schemas kept; the oldest goes first.
constexpr size_t kMaxCachedSchemas = 16;
// How much of an answer that is not JSON an error quotes.
constexpr size_t kQuotedAnswerBytes = 200;

struct SchemaEntry {
  std::string key;
  bool legacy = false;  // read with the legacy introspection query
  std::shared_ptr<const graphql::Schema> schema;
  std::unique_ptr<graphql::Index> index;
  std::string schemaJSON;
  std::string sdl;
};

class SchemaCache {
 public:
  std::shared_ptr<const SchemaEntry> find(const std::string& key) {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e->key == key) return e;
    return nullptr;
  }
  void put(std::shared_ptr<const SchemaEntry> entry) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const auto& e) { return e->key == entry->key; });
    if (entries_.size() >= kMaxCachedSchemas) entries_.pop_front();
    entries_.push_back(std::move(entry));
  }

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<const SchemaEntry>> entries_;
};

SchemaCache& schemaCache() {
  static SchemaCache cache;
  return cache;
}

struct SchemaRequest {
  model::Request Request;
  bool Refresh = false;
};
constexpr auto jsonFields(std::type_identity<SchemaRequest>) {
  return std::tuple{json::field("request", &SchemaRequest::Request), json::field("refresh", &SchemaRequest::Refresh)};
}

struct ValidateRequest {
  std::string SchemaKey;
  std::optional<model::Request> Request;
  bool Refresh = false;
  std::string Query;
  std::string OperationName;
};
constexpr auto jsonFields(std::type_identity<ValidateRequest>) {
  return std::tuple{json::field("schemaKey", &ValidateRequest::SchemaKey),
                    json::field("request", &ValidateRequest::Request),
                    json::field("refresh", &ValidateRequest::Refresh), json::field("query", &ValidateRequest::Query),
                    json::field("operationName", &ValidateRequest::OperationName)};
}

struct ValidateAnswer {
  std::string SchemaKey;
  std::vector<graphql::ValidationError> Errors;
};
constexpr auto jsonFields(std::type_identity<ValidateAnswer>) {
  return std::tuple{json::field("schemaKey", &ValidateAnswer::SchemaKey),
                    json::field("errors", &ValidateAnswer::Errors)};
}

// The identity of the schema a prepared request sees.
std::string identityKey(const model::Request& prepared) {
  std::string id = prepared.URL;
  for (const auto& part : {json::encode(prepared.Headers), json::encode(prepared.Query), json::encode(prepared.Auth),
                           prepared.Settings.ClientCertPath, prepared.Settings.ClientKeyPath})
    id.append(1, '\0').append(part);
  return auth::sigv4::sha256Hex(id);
}

// The request that asks the endpoint of written for its schema.
model::Request introspectionOf(const model::Request& written, std::string_view query) {
  model::Request r = written;
  r.Protocol = "http";
  r.Method = "POST";
  r.Body = model::Body{};
  r.Body.Mode = "graphql";
  r.Body.Raw = std::string(query);
  r.Assertions.reset();
  r.Captures.reset();
  return r;
}

// The whole answer: the text kept inline is cut sooner than the bytes kept.
Result<std::string> bodyOf(const model::Response& resp) {
  if (resp.BodyIsText && !resp.BodyTruncated) return resp.BodyText;
  auto body = base64Decode(resp.BodyBase64);
  if (body && resp.BodyTruncated && body->size() >= model::kMaxCapturedBodyBytes)
    return fail("the schema is larger than " + std::to_string(model::kMaxCapturedBodyBytes) + " bytes");
  return body;
}

std::string contentType(const model::Response& resp) {
  if (resp.Headers)
    for (const auto& h : *resp.Headers)
      if (equalFoldASCII(h.Key, "content-type")) return h.Value;
  return "";
}

// One introspection query through the pipeline; what the server answered.
Result<graphql::Introspection> introspect(const Deps& d, const model::Request& written, std::string_view query) {
  auto id = randomHex(8);
  if (!id) return std::unexpected(id.error());
  auto prepared =
      exec::prepare(introspectionOf(written, query), d.state.resolver(), *d.state.policy(), exec::Engine::HTTP);
  // A subscription's endpoint answers queries over HTTP at the same address.
  for (auto [ws, http] : {std::pair{"ws://", "http://"}, std::pair{"wss://", "https://"}})
    if (prepared.URL.size() > std::string_view(ws).size() &&
        equalFoldASCII(prepared.URL.substr(0, std::string_view(ws).size()), ws))
      prepared.URL = http + prepared.URL.substr(std::string_view(ws).size());
  auto out =
      exec::execute(d.engines, exec::Engine::HTTP, "graphql-schema-" + *id, std::move(prepared), workspaceJar(d));
  cookiesStored(d, out.response);
  const model::Response& resp = out.response;
  if (!resp.Error.empty()) return fail("introspection: " + resp.Error);
  auto body = bodyOf(resp);
  if (!body) return wrap("introspection", body.error());
  auto answer = graphql::readIntrospection(*body);
  if (!answer) {
    std::string head = body->substr(0, kQuotedAnswerBytes);
    return fail("introspection: the server answered status " + std::to_string(resp.Status) + " (" +
                (contentType(resp).empty() ? "no content type" : contentType(resp)) +
                "), not a GraphQL JSON answer: " + quote(head));
  }
  return answer;
}

// The first few of a server's error messages: a server that refuses
// introspection may say so once per field asked for.
std::string joined(const std::vector<std::string>& messages) {
  constexpr size_t kShown = 3;
  std::string out;
  for (size_t i = 0; i < messages.size() && i < kShown; ++i) out.append(i ? "; " : "").append(messages[i]);
  if (messages.size() > kShown) out.append(" (and " + std::to_string(messages.size() - kShown) + " more)");
  return out;
}

// The schema of the endpoint written names: from the cache unless refresh.
Result<std::shared_ptr<const SchemaEntry>> schemaFor(const Deps& d, const model::Request& written, bool refresh,
                                                     bool& cached) {
  std::string key = identityKey(exec::prepare(written, d.state.resolver(), *d.state.policy(), exec::Engine::HTTP));
  cached = false;
  if (!refresh)
    if (auto hit = schemaCache().find(key)) {
      cached = true;
      return hit;
    }
  auto answer = introspect(d, written, graphql::kIntrospectionQuery);
  if (!answer) return std::unexpected(answer.error());
  bool legacy = false;
  if (!answer->schema && graphql::rejectsNewerFields(answer->errors)) {
    legacy = true;
    answer = introspect(d, written, graphql::kLegacyIntrospectionQuery);
    if (!answer) return std::unexpected(answer.error());
  }
  if (!answer->schema) return fail("introspection failed: " + joined(answer->errors));
  auto entry = std::make_shared<SchemaEntry>();
  entry->key = std::move(key);
  entry->legacy = legacy;
  auto schema = std::make_shared<const graphql::Schema>(std::move(*answer->schema));
  entry->schemaJSON = json::encode(*schema);
  entry->sdl = graphql::printSDL(*schema);
  entry->index = std::make_unique<graphql::Index>(schema);
  entry->schema = std::move(schema);
  schemaCache().put(entry);
  return entry;
}

// The variables of a check: an object, or JSON text of one (as a request's
// body keeps them); absent when not given.
Result<std::optional<json::Value>> variablesOf(std::string_view body) {
  auto all = json::parseValue(body);
  if (!all) return std::unexpected(all.error());
  const json::Value* v = all->find("variables");
  if (!v || v->kind == json::Kind::Null) return std::optional<json::Value>{};
  if (v->kind != json::Kind::String) return std::optional<json::Value>{std::move(*v)};
  if (v->text().find_first_not_of(" \t\r\n") == std::string::npos) return std::optional<json::Value>{};
  auto parsed = json::parseValue(v->text());
  if (!parsed) return wrap("variables are not valid JSON", parsed.error());
  return std::optional<json::Value>{std::move(*parsed)};
}

}  // namespace

void handleGraphQLSchema(const Deps& d, ApiRequest& req, ApiResponse& res) {
  SchemaRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  bool cached = false;
  auto entry = schemaFor(d, in.Request, in.Refresh, cached);
  if (!entry) return writeError(res, 502, entry.error());
  const SchemaEntry& e = **entry;
  // The schema's JSON is kept written: a large one is not encoded again per answer.
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  std::string& b = res.body;
  b.reserve(e.schemaJSON.size() + e.sdl.size() * 11 / 10 + 128);
  b.append("{\"schemaKey\":");
  json::appendString(b, e.key);
  b.append(cached ? ",\"cached\":true" : ",\"cached\":false");
  b.append(e.legacy ? ",\"legacy\":true" : ",\"legacy\":false");
  b.append(",\"schema\":").append(e.schemaJSON).append(",\"sdl\":");
  json::appendString(b, e.sdl);
  b.append("}\n");
}

void handleGraphQLValidate(const Deps& d, ApiRequest& req, ApiResponse& res) {
  ValidateRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  auto variables = variablesOf(req.body);
  if (!variables) return writeError(res, 400, variables.error());
  std::shared_ptr<const SchemaEntry> entry;
  if (!in.SchemaKey.empty()) entry = schemaCache().find(in.SchemaKey);
  if (!entry && in.Request) {
    bool cached = false;
    auto fetched = schemaFor(d, *in.Request, in.Refresh, cached);
    if (!fetched) return writeError(res, 502, fetched.error());
    entry = std::move(*fetched);
  }
  if (!entry && !in.SchemaKey.empty())
    return writeError(res, 404, Error{"no schema under schemaKey " + quote(in.SchemaKey) + "; fetch it again"});
  if (!entry) return writeError(res, 400, Error{"schemaKey or request is required"});
  ValidateAnswer out{entry->key,
                     graphql::validate(*entry->index, in.Query, *variables ? &**variables : nullptr, in.OperationName)};
  writeJSON(res, 200, out);
}

}  // namespace quorbel::webapi
