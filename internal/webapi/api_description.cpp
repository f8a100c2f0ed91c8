// GET /api/openapi.json: the route notes and the records' field tables
// written as an OpenAPI 3.1 document.

#include "webapi/api_description.h"

#include <cctype>

#include "convert/convert.h"
#include "json/json.h"
#include "model/model.h"
#include "runner/runner.h"
#include "store/history.h"
#include "store/workspace.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"

namespace quorbel::webapi {

namespace {

constexpr std::string_view kError = R"({"$ref":"#/components/schemas/Error"})";
constexpr std::string_view kRuntimeVars =
    R"({"type":"object","properties":{"runtime":{"type":"array","items":{"$ref":"#/components/schemas/KV"}}}})";

// ---- JSON schemas from the field tables ----

template <class T>
void schemaOf(json::Writer& w);

template <class R>
void recordSchema(json::Writer& w) {
  w.beginObject();
  w.key("type");
  w.string("object");
  w.key("properties");
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using M = std::remove_cvref_t<decltype(std::declval<R>().*(fd.member))>;
          w.key(fd.key);
          schemaOf<M>(w);
        };
        (one(f), ...);
      },
      jsonFields(std::type_identity<R>{}));
  w.endObject();
  w.endObject();
}

template <class T>
void schemaOf(json::Writer& w) {
  auto simple = [&](std::string_view type, std::string_view format = {}) {
    w.beginObject();
    w.key("type");
    w.string(type);
    if (!format.empty()) {
      w.key("format");
      w.string(format);
    }
    w.endObject();
  };
  if constexpr (std::is_same_v<T, std::string>) {
    simple("string");
  } else if constexpr (std::is_same_v<T, bool>) {
    simple("boolean");
  } else if constexpr (std::is_integral_v<T>) {
    simple("integer", "int64");
  } else if constexpr (std::is_floating_point_v<T>) {
    simple("number");
  } else if constexpr (std::is_same_v<T, Time>) {
    simple("string", "date-time");
  } else if constexpr (json::IsOptional<T>::value) {
    // Absent values are written as null.
    w.beginObject();
    w.key("oneOf");
    w.beginArray();
    schemaOf<typename T::value_type>(w);
    simple("null");
    w.endArray();
    w.endObject();
  } else if constexpr (json::IsVector<T>::value) {
    w.beginObject();
    w.key("type");
    w.string("array");
    w.key("items");
    schemaOf<typename T::value_type>(w);
    w.endObject();
  } else if constexpr (json::IsStringMap<T>::value) {
    w.beginObject();
    w.key("type");
    w.string("object");
    w.key("additionalProperties");
    schemaOf<typename T::mapped_type>(w);
    w.endObject();
  } else {
    recordSchema<T>(w);
  }
}

template <class R>
void component(json::Writer& w, std::string_view name) {
  w.key(name);
  schemaOf<R>(w);
}

// ---- the document ----

constexpr std::string_view kEvents =
    "Live events arrive on the WebSocket at GET /api/events as JSON text frames "
    "{\"type\", \"payload\"}: \"ws:message\" (a message of a WebSocket session), \"ws:status\" (a session "
    "connected, closed or failed), \"grpc:message\" (a message of a gRPC stream), \"http:event\" (an "
    "event of a streamed HTTP response: id, seq, event, data, lastEventId, retry, at), \"http:end\" (after the "
    "last event of a stream: id, events, error), \"http:progress\" (id, phase, bytes, total of a long body), "
    "\"vars:changed\" (the runtime variables after a change), \"run:progress\" and \"run:finished\" (a "
    "collection run's steps and its totals).";

void writeOperation(json::Writer& w, const RouteNote& n) {
  w.key("summary");
  w.string(n.summary);
  std::string id(n.method);
  for (char c : n.pattern) id.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  w.key("operationId");
  w.string(id);
  std::string_view p = n.pattern;
  if (size_t open = p.find('{'); open != std::string_view::npos) {
    size_t close = p.find('}', open);
    w.key("parameters");
    w.raw(std::string(R"([{"name":")")
              .append(p.substr(open + 1, close - open - 1))
              .append(R"(","in":"path","required":true,"schema":{"type":"string"}}])"));
  }
  if (!n.request.empty()) {
    w.key("requestBody");
    w.raw(std::string(R"({"required":true,"content":{"application/json":{"schema":)").append(n.request).append("}}}"));
  }
  w.key("responses");
  w.beginObject();
  w.key(std::to_string(n.status));
  if (n.answer.empty()) {
    w.raw(R"({"description":"done"})");
  } else {
    w.raw(std::string(R"({"description":"done","content":{"application/json":{"schema":)")
              .append(n.answer)
              .append("}}}"));
  }
  w.key("default");
  w.raw(std::string(R"({"description":"an error","content":{"application/json":{"schema":)")
            .append(kError)
            .append("}}}"));
  w.endObject();
}

}  // namespace

const std::vector<RouteNote>& routeNotes() {
  static const std::vector<RouteNote> notes = {
      {"GET", "/api/health", "Liveness", "", R"({"type":"object"})"},
      {"GET", "/api/meta", "Version and data directory", "", R"({"type":"object"})"},
      {"GET", "/api/events", "Event WebSocket (see the description)", "", "", 101},
      {"POST", "/api/resolve", "Substitute the active environment into a request",
       R"({"$ref":"#/components/schemas/Request"})",
       R"({"type":"object","properties":{"request":{"$ref":"#/components/schemas/Request"},"unresolved":{"type":["array","null"],"items":{"type":"string"}}}})"},
      {"GET", "/api/collections", "List collections", "",
       R"({"type":"array","items":{"$ref":"#/components/schemas/Collection"}})"},
      {"POST", "/api/collections", "Save a collection", R"({"$ref":"#/components/schemas/Collection"})", "", 204},
      {"DELETE", "/api/collections/{id}", "Delete a collection", "", "", 204},
      {"GET", "/api/environments", "List environments", "",
       R"({"type":"array","items":{"$ref":"#/components/schemas/Environment"}})"},
      {"POST", "/api/environments", "Save an environment", R"({"$ref":"#/components/schemas/Environment"})", "", 204},
      {"DELETE", "/api/environments/{id}", "Delete an environment", "", "", 204},
      {"GET", "/api/settings", "Settings", "", R"({"$ref":"#/components/schemas/Settings"})"},
      {"POST", "/api/settings", "Replace the settings", R"({"$ref":"#/components/schemas/Settings"})", "", 204},
      {"GET", "/api/history", "List history entries (query: limit, q)", "",
       R"({"type":"array","items":{"$ref":"#/components/schemas/HistoryEntry"}})"},
      {"GET", "/api/history/{id}", "One history entry with its request and response", "", R"({"type":"object"})"},
      {"DELETE", "/api/history/{id}", "Delete a history entry", "", "", 204},
      {"DELETE", "/api/history", "Clear the history", "", "", 204},
      {"POST", "/api/files", "Upload files (multipart/form-data)", R"({"type":"string","format":"binary"})",
       R"({"type":"object"})"},
      {"POST", "/api/http/send", "Send an HTTP request",
       R"({"type":"object","properties":{"execId":{"type":"string"},"request":{"$ref":"#/components/schemas/Request"}}})",
       R"({"$ref":"#/components/schemas/Response"})"},
      {"POST", "/api/http/cancel", "Cancel an HTTP execution", R"({"$ref":"#/components/schemas/Cancel"})", "", 204},
      {"POST", "/api/ws/connect", "Open a WebSocket session", R"({"type":"object"})", R"({"type":"object"})"},
      {"POST", "/api/ws/send", "Send a text message", R"({"type":"object"})", "", 204},
      {"POST", "/api/ws/send-binary", "Send a binary message", R"({"type":"object"})", "", 204},
      {"POST", "/api/ws/disconnect", "Close a WebSocket session", R"({"type":"object"})", "", 204},
      {"GET", "/api/ws/connected/{sessionId}", "Whether a session is open", "", R"({"type":"object"})"},
      {"POST", "/api/grpc/describe", "Describe the services of a gRPC target", R"({"type":"object"})",
       R"({"type":"object"})"},
      {"POST", "/api/grpc/invoke", "Call a gRPC method",
       R"({"type":"object","properties":{"execId":{"type":"string"},"request":{"$ref":"#/components/schemas/Request"}}})",
       R"({"$ref":"#/components/schemas/Response"})"},
      {"POST", "/api/grpc/cancel", "Cancel a gRPC call", R"({"$ref":"#/components/schemas/Cancel"})", "", 204},
      {"POST", "/api/import", "Import curl, HAR, OpenAPI/Swagger or collection-format text",
       R"({"type":"object","properties":{"text":{"type":"string"},"format":{"type":"string","enum":["auto","curl","har","openapi","collection","environment"]},"save":{"type":"boolean"}}})",
       R"({"$ref":"#/components/schemas/Imported"})"},
      {"POST", "/api/export", "A request as a curl command",
       R"({"type":"object","properties":{"request":{"$ref":"#/components/schemas/Request"},"format":{"type":"string","enum":["curl"]},"resolve":{"type":"boolean"}}})",
       R"({"type":"object","properties":{"text":{"type":"string"}}})"},
      {"GET", "/api/variables", "The runtime variables", "", kRuntimeVars},
      {"POST", "/api/variables", "Replace the runtime variables", kRuntimeVars, kRuntimeVars},
      {"DELETE", "/api/variables", "Clear the runtime variables", "", "", 204},
      {"POST", "/api/runs", "Run a collection; answers the report when the run ends",
       R"({"type":"object","properties":{"runId":{"type":"string"},"collectionId":{"type":"string"},"collection":{"$ref":"#/components/schemas/Collection"},"environmentId":{"type":"string"},"requestIds":{"type":"array","items":{"type":"string"}},"iterations":{"type":"integer"},"data":{"type":"array","items":{"type":"object","additionalProperties":{"type":"string"}}},"delayMs":{"type":"integer"},"stopOnFailure":{"type":"boolean"}}})",
       R"({"$ref":"#/components/schemas/RunReport"})"},
      {"POST", "/api/runs/cancel", "Cancel a run", R"({"type":"object","properties":{"runId":{"type":"string"}}})", "",
       204},
      {"GET", "/api/runs", "Kept run reports, newest first, without their results", "",
       R"({"type":"array","items":{"$ref":"#/components/schemas/RunReport"}})"},
      {"GET", "/api/runs/{id}", "One kept run report", "", R"({"$ref":"#/components/schemas/RunReport"})"},
      {"DELETE", "/api/runs/{id}", "Delete a kept run report", "", "", 204},
      {"GET", "/api/openapi.json", "This description", "", R"({"type":"object"})"},
  };
  return notes;
}

std::string apiDescription() {
  json::Writer w;
  w.beginObject();
  w.key("openapi");
  w.string("3.1.0");
  w.key("info");
  w.beginObject();
  w.key("title");
  w.string("Quorbel back end");
  w.key("version");
  w.string("1.0.0");
  w.key("description");
  w.string(kEvents);
  w.endObject();
  w.key("servers");
  w.raw(R"([{"url":"http://127.0.0.1:8080"}])");
  w.key("paths");
  w.beginObject();
  const auto& notes = routeNotes();
  std::vector<bool> done(notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    if (done[i]) continue;
    w.key(notes[i].pattern);
    w.beginObject();
    for (size_t k = i; k < notes.size(); ++k) {
      if (notes[k].pattern != notes[i].pattern) continue;
      done[k] = true;
      std::string method;
      for (char c : notes[k].method) method.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      w.key(method);
      w.beginObject();
      writeOperation(w, notes[k]);
      w.endObject();
    }
    w.endObject();
  }
  w.endObject();
  w.key("components");
  w.beginObject();
  w.key("schemas");
  w.beginObject();
  w.key("Error");
  w.raw(R"({"type":"object","properties":{"error":{"type":"string"}},"required":["error"]})");
  component<model::Request>(w, "Request");
  component<model::Response>(w, "Response");
  component<model::Collection>(w, "Collection");
  component<model::Environment>(w, "Environment");
  component<model::HistoryEntry>(w, "HistoryEntry");
  component<store::AppSettings>(w, "Settings");
  component<CancelRequest>(w, "Cancel");
  component<convert::Imported>(w, "Imported");
  component<model::KV>(w, "KV");
  component<runner::RunReport>(w, "RunReport");
  w.endObject();
  w.endObject();
  w.endObject();
  return w.take();
}

void handleOpenAPI(const Deps&, ApiRequest&, ApiResponse& res) {
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.body = apiDescription();
  res.body.push_back('\n');
}

}  // namespace quorbel::webapi
