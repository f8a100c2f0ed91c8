// The route table of the API: how each route is served, and what the API
// description (GET /api/openapi.json) says of it. The order is the
// description's; no two routes match one method and path, so it decides no
// match.

#include "convert/convert.h"
#include "webapi/handlers.h"

namespace quorbel::webapi {

namespace {

// Schemas the table names more than once.
constexpr std::string_view kObject = R"({"type":"object"})";
// Each of these points into #/components/schemas, so the description must define a component of
// that name for the reference to resolve.
constexpr std::string_view kRequest = R"({"$ref":"#/components/schemas/Request"})";
constexpr std::string_view kResponse = R"({"$ref":"#/components/schemas/Response"})";
constexpr std::string_view kCollection = R"({"$ref":"#/components/schemas/Collection"})";
constexpr std::string_view kEnvironment = R"({"$ref":"#/components/schemas/Environment"})";
constexpr std::string_view kSettings = R"({"$ref":"#/components/schemas/Settings"})";
constexpr std::string_view kCancel = R"({"$ref":"#/components/schemas/Cancel"})";
constexpr std::string_view kRunReport = R"({"$ref":"#/components/schemas/RunReport"})";
// Body of the execution routes (HTTP send, gRPC invoke, OAuth token): an execId next to the
// request to run.
constexpr std::string_view kExecution =
    R"({"type":"object","properties":{"execId":{"type":"string"},"request":{"$ref":"#/components/schemas/Request"}}})";
constexpr std::string_view kTokenInfo =
    R"({"type":"object","properties":{"key":{"type":"string"},"grant":{"type":"string"},"scope":{"type":"string"},"expiresAt":{"type":"integer","description":"unix ms; 0: unknown"},"hasRefreshToken":{"type":"boolean"}}})";
// The list items repeat kTokenInfo's properties without its expiresAt description; changing one
// schema does not change the other.
constexpr std::string_view kTokenList =
    R"({"type":"array","items":{"type":"object","properties":{"key":{"type":"string"},"grant":{"type":"string"},"scope":{"type":"string"},"expiresAt":{"type":"integer"},"hasRefreshToken":{"type":"boolean"}}}})";
constexpr std::string_view kRuntimeVars =
    R"({"type":"object","properties":{"runtime":{"type":"array","items":{"$ref":"#/components/schemas/KV"}}}})";
// unresolved may be null as well as an array of names.
constexpr std::string_view kResolved =
    R"({"type":"object","properties":{"request":{"$ref":"#/components/schemas/Request"},"unresolved":{"type":["array","null"],"items":{"type":"string"}}}})";
constexpr std::string_view kExport =
    R"({"type":"object","properties":{"request":{"$ref":"#/components/schemas/Request"},"format":{"type":"string","enum":["curl"]},"resolve":{"type":"boolean"}}})";
constexpr std::string_view kStartRun =
    R"({"type":"object","properties":{"runId":{"type":"string"},"collectionId":{"type":"string"},"collection":{"$ref":"#/components/schemas/Collection"},"environmentId":{"type":"string"},"requestIds":{"type":"array","items":{"type":"string"}},"iterations":{"type":"integer"},"data":{"type":"array","items":{"type":"object","additionalProperties":{"type":"string"}}},"delayMs":{"type":"integer"},"stopOnFailure":{"type":"boolean"},"cookies":{"type":"string","enum":["isolated","workspace"]}}})";
constexpr std::string_view kCookie =
    R"({"type":"object","properties":{"name":{"type":"string"},"value":{"type":"string"},"domain":{"type":"string"},"path":{"type":"string"},"expires":{"type":"string","format":"date-time"},"hostOnly":{"type":"boolean"},"secure":{"type":"boolean"},"httpOnly":{"type":"boolean"},"sameSite":{"type":"string"}}})";

// GET /api/cookies: a list of kCookie.
std::string_view cookiesSchema() {
  // A function-local static is built once, on the first call, with thread-safe initialisation; the
  // returned view refers to it and stays valid for the program's life.
  static const std::string schema = R"({"type":"array","items":)" + std::string(kCookie) + "}";
  return schema;
}

// The body of POST /api/import: its formats are the import formats' names.
std::string_view importSchema() {
  // The enum lists convert::kAutoFormat first and then every import format's name, each written
  // through json::appendString, so a new entry in convert::importFormats shows up here without
  // touching this table.
  static const std::string schema = [] {
    std::string s = R"({"type":"object","properties":{"text":{"type":"string"},"format":{"type":"string","enum":[)";
    json::appendString(s, convert::kAutoFormat);
    for (const convert::ImportFormat& f : convert::importFormats()) {
      s.push_back(',');
      json::appendString(s, f.name);
    }
    // Closes the enum and the format property, then adds save and closes properties and the
    // object.
    return s.append(R"(]},"save":{"type":"boolean"}}})");
  }();
  return schema;
}

// A 204 answer, with or without a body to read.
constexpr RouteDoc done(std::string_view summary, std::string_view request = {}) {
  // answer stays empty because a 204 carries no body; request defaults to none for routes that
  // take no body.
  return {.summary = summary, .request = request, .status = 204};
}

}  // namespace

// Every handler closure captures deps by reference, so deps must outlive the returned Router and
// any copy of its handlers.
Router routes(const Deps& deps) {
  using Fn = void (*)(const Deps&, ApiRequest&, ApiResponse&);
  // Adapts a plain function taking deps into a Handler, so the table can name the handle functions
  // directly.
  auto on = [&deps](Fn fn) -> Handler {
    return [&deps, fn](ApiRequest& req, ApiResponse& res) { fn(deps, req, res); };
  };
  // Quick handlers touch only the stores and the engines' tables; inline ones
  // are cheaper still and run on the I/O thread.
  constexpr bool kInline = true;
  // Quick routes leave runsInline false: they run off the I/O thread, on the threads that long
  // requests never occupy.
  auto quick = [&](std::string method, std::string pattern, Fn fn, RouteDoc doc) {
    return Route{
        .method = std::move(method), .pattern = std::move(pattern), .handler = on(fn), .quick = true, .doc = doc};
  };
  // Cancels are answered even when every connection is taken.
  auto cancel = [&](std::string method, std::string pattern, Fn fn, RouteDoc doc) {
    // A cancel route is a quick route that is also cheap, so it still gets through on the reserved
    // connections when slow calls hold every other one.
    Route route = quick(std::move(method), std::move(pattern), fn, doc);
    route.cheap = true;
    return route;
  };
  // Slow routes set neither quick nor cheap, so they may wait on an engine and take no reserved
  // connection.
  auto slow = [&](std::string method, std::string pattern, Fn fn, RouteDoc doc) {
    return Route{.method = std::move(method), .pattern = std::move(pattern), .handler = on(fn), .doc = doc};
  };
  Router r;
  // Health is cheap and inline, so it answers on the I/O thread even when every ordinary
  // connection is taken.
  r.add({.method = "GET",
         .pattern = "/api/health",
         .handler = on(handleHealth),
         .runsInline = kInline,
         .cheap = true,
         .doc = {"Liveness", "", kObject}});
  r.add({.method = "GET",
         .pattern = "/api/meta",
         .handler = on(handleMeta),
         .runsInline = kInline,
         .doc = {"Version and data directory", "", kObject}});
  // takesOver lets the handler set ApiResponse::takeover instead of answering; the route is
  // documented with 101, the WebSocket upgrade status, and no schemas.
  r.add({.method = "GET",
         .pattern = "/api/events",
         .handler = on(serveEvents),
         .runsInline = kInline,
         .takesOver = true,
         .cheap = true,
         .doc = {"Event WebSocket (see the description)", "", "", 101}});
  r.add(quick("POST", "/api/resolve", handleResolve,
              {"Substitute the active environment into a request", kRequest, kResolved}));
  r.add(quick("GET", "/api/collections", handleListCollections,
              {"List collections", "", R"({"type":"array","items":{"$ref":"#/components/schemas/Collection"}})"}));
  r.add(quick("POST", "/api/collections", handleSaveCollection, done("Save a collection", kCollection)));
  // {id} matches exactly one segment; its decoded value reaches the handler through
  // ApiRequest::param("id").
  r.add(quick("DELETE", "/api/collections/{id}", handleDeleteCollection, done("Delete a collection")));
  r.add(quick("GET", "/api/environments", handleListEnvironments,
              {"List environments", "", R"({"type":"array","items":{"$ref":"#/components/schemas/Environment"}})"}));
  r.add(quick("POST", "/api/environments", handleSaveEnvironment, done("Save an environment", kEnvironment)));
  r.add(quick("DELETE", "/api/environments/{id}", handleDeleteEnvironment, done("Delete an environment")));
  r.add({.method = "GET",
         .pattern = "/api/settings",
         .handler = on(handleGetSettings),
         .runsInline = kInline,
         .doc = {"Settings", "", kSettings}});
  r.add(quick("POST", "/api/settings", handleSaveSettings, done("Replace the settings", kSettings)));
  r.add(quick("GET", "/api/history", handleListHistory,
              {"List history entries (query: limit, q)", "",
               R"({"type":"array","items":{"$ref":"#/components/schemas/HistoryEntry"}})"}));
  r.add(quick("GET", "/api/history/{id}", handleGetHistoryEntry,
              {"One history entry with its request and response", "", kObject}));
  r.add(quick("DELETE", "/api/history/{id}", handleDeleteHistoryEntry, done("Delete a history entry")));
  // DELETE /api/history and DELETE /api/history/{id} differ in segment count, so no path matches
  // both.
  r.add(quick("DELETE", "/api/history", handleClearHistory, done("Clear the history")));
  // This is the one route with streamsBody and a bodyLimit: the handler reads the body through
  // ApiRequest::bodyReader instead of body, and at most kMaxUploadBytes are read. The documented
  // request is a binary string because the body is multipart.
  r.add({.method = "POST",
         .pattern = "/api/files",
         .handler = on(handleUploadFile),
         .bodyLimit = kMaxUploadBytes,
         .streamsBody = true,
         .doc = {"Upload files (multipart/form-data)", R"({"type":"string","format":"binary"})", kObject}});
  // Each slow execution route is paired with a cheap cancel route, so a cancel can still arrive
  // while executions hold the connections.
  r.add(slow("POST", "/api/http/send", handleHTTPSend, {"Send an HTTP request", kExecution, kResponse}));
  r.add(cancel("POST", "/api/http/cancel", handleHTTPCancel, done("Cancel an HTTP execution", kCancel)));
  r.add(slow("POST", "/api/ws/connect", handleWSConnect, {"Open a WebSocket session", kObject, kObject}));
  r.add(slow("POST", "/api/ws/send", handleWSSend, done("Send a text message", kObject)));
  r.add(slow("POST", "/api/ws/send-binary", handleWSSendBinary, done("Send a binary message", kObject)));
  r.add(slow("POST", "/api/ws/disconnect", handleWSDisconnect, done("Close a WebSocket session", kObject)));
  r.add(quick("GET", "/api/ws/connected/{sessionId}", handleWSConnected, {"Whether a session is open", "", kObject}));
  r.add(slow("POST", "/api/graphql/subscribe", handleGraphQLSubscribe,
             {"Start a GraphQL subscription over a WebSocket session", kObject, kObject}));
  r.add(
      slow("POST", "/api/graphql/unsubscribe", handleGraphQLUnsubscribe, done("Stop a GraphQL subscription", kObject)));
  r.add(slow("POST", "/api/grpc/describe", handleGRPCDescribe,
             {"Describe the services of a gRPC target", kObject, kObject}));
  r.add(slow("POST", "/api/grpc/invoke", handleGRPCInvoke, {"Call a gRPC method", kExecution, kResponse}));
  r.add(cancel("POST", "/api/grpc/cancel", handleGRPCCancel, done("Cancel a gRPC call", kCancel)));
  // importSchema() is called here, while routes() runs, so convert::importFormats is read at that
  // point.
  r.add(slow("POST", "/api/import", handleImport,
             {"Import curl, HAR, OpenAPI/Swagger or collection-format text", importSchema(),
              R"({"$ref":"#/components/schemas/Imported"})"}));
  r.add(slow("POST", "/api/export", handleExport,
             {"A request as a curl command", kExport, R"({"type":"object","properties":{"text":{"type":"string"}}})"}));
  r.add(quick("GET", "/api/variables", handleGetVariables, {"The runtime variables", "", kRuntimeVars}));
  r.add(quick("POST", "/api/variables", handleSaveVariables,
              {"Replace the runtime variables", kRuntimeVars, kRuntimeVars}));
  r.add(quick("DELETE", "/api/variables", handleClearVariables, done("Clear the runtime variables")));
  // This request answers only when the run ends, so it can hold a connection for the whole run;
  // POST /api/runs/cancel, being cheap, can still reach the server meanwhile.
  r.add(slow("POST", "/api/runs", handleStartRun,
             {"Run a collection; answers the report when the run ends", kStartRun, kRunReport}));
  r.add(cancel("POST", "/api/runs/cancel", handleCancelRun,
               done("Cancel a run", R"({"type":"object","properties":{"runId":{"type":"string"}}})")));
  // GET /api/runs/cancel would match GET /api/runs/{id} with id "cancel". POST /api/runs/cancel
  // matches only the cancel route, because {id} takes GET and DELETE alone.
  r.add(quick("GET", "/api/runs", handleListRuns,
              {"Kept run reports, newest first, without their results", "",
               R"({"type":"array","items":{"$ref":"#/components/schemas/RunReport"}})"}));
  r.add(quick("GET", "/api/runs/{id}", handleGetRun, {"One kept run report", "", kRunReport}));
  r.add(quick("DELETE", "/api/runs/{id}", handleDeleteRun, done("Delete a kept run report")));
  r.add(quick("GET", "/api/cookies", handleListCookies,
              {"The workspace's cookies (query: domain)", "", cookiesSchema()}));
  r.add(quick("POST", "/api/cookies", handleSaveCookie, done("Add or replace a cookie", kCookie)));
  r.add(quick("DELETE", "/api/cookies", handleDeleteCookies,
              done("Delete every cookie, or those of a domain (query: domain, path, name)")));
  r.add(slow(
      "POST", "/api/graphql/schema", handleGraphQLSchema,
      {"A GraphQL endpoint's schema by introspection (cached per URL and auth; refresh: true fetches again)",
       R"({"type":"object","properties":{"request":{"$ref":"#/components/schemas/Request"},"refresh":{"type":"boolean"}}})",
       R"({"type":"object","properties":{"schemaKey":{"type":"string"},"cached":{"type":"boolean"},"legacy":{"type":"boolean"},"schema":{"type":"object"},"sdl":{"type":"string"}}})"}));
  r.add(slow(
      "POST", "/api/graphql/validate", handleGraphQLValidate,
      {"Check a GraphQL query against a schema",
       R"({"type":"object","properties":{"schemaKey":{"type":"string"},"request":{"$ref":"#/components/schemas/Request"},"refresh":{"type":"boolean"},"query":{"type":"string"},"variables":{},"operationName":{"type":"string"}}})",
       R"({"type":"object","properties":{"schemaKey":{"type":"string"},"errors":{"type":"array","items":{"type":"object","properties":{"message":{"type":"string"},"line":{"type":"integer"},"column":{"type":"integer"}}}}}})"}));
  // Mock start is the only route documented with 201; the others use 200, 204 or 101.
  r.add(slow("POST", "/api/mocks", handleStartMock,
             {"Start a mock server (source: openapi text or file, a collection's examples, the history)", kObject,
              kObject, 201}));
  r.add(quick("GET", "/api/mocks", handleListMocks,
              {"The running mock servers", "", R"({"type":"array","items":{"type":"object"}})"}));
  r.add(quick("DELETE", "/api/mocks/{id}", handleStopMock, done("Stop a mock server")));
  r.add(quick("GET", "/api/oauth/tokens", handleListTokens,
              {"The cached OAuth 2.0 tokens, without their values", "", kTokenList}));
  r.add(quick("DELETE", "/api/oauth/tokens", handleDeleteTokens,
              done("Forget every cached OAuth 2.0 token, or the one of a key (query: key)")));
  r.add(slow("POST", "/api/oauth/token", handleObtainToken,
             {"Obtain or renew the OAuth 2.0 token of a request now", kExecution, kTokenInfo}));
  // The description route is documented like any other and appears in its own listing.
  r.add(quick("GET", "/api/openapi.json", handleOpenAPI, {"This description", "", kObject}));
  // The Router is returned by value; its handlers still refer to deps, not to a copy.
  return r;
}

}  // namespace quorbel::webapi
