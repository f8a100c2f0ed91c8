// GET /api/openapi.json: the route table's descriptions and the records'
// field tables written as an OpenAPI 3.1 document.

#include "webapi/api_description.h"

#include <cctype>

#include "convert/convert.h"
#include "json/json.h"
#include "model/model.h"
#include "runner/runner.h"
#include "store/history.h"
#include "store/workspace.h"
#include "webapi/envelope.h"
#include "webapi/events.h"
#include "webapi/handlers.h"

namespace quorbel::webapi {

namespace {

// A reference to the shared Error schema, used as the default response of every operation.
constexpr std::string_view kError = R"({"$ref":"#/components/schemas/Error"})";

// ---- JSON schemas from the field tables ----

template <class T>
void schemaOf(json::Writer& w);

// Builds an object schema with one property per entry of R's field table, in table order, each
// typed from the member's type through schemaOf. No property is listed as required.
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

// The order of the branches matters: bool is tested before the integral case, which would
// otherwise take it, and any type no branch names is written as a record, so it must have a field
// table. Every integer type is described as int64.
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
    // An optional becomes oneOf its value's schema and null. List fields, being optional vectors,
    // therefore become oneOf an array and null.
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

void writeOperation(json::Writer& w, const Route& route) {
  const RouteDoc& n = route.doc;
  w.key("summary");
  w.string(n.summary);
  std::string id(route.method);
  // The operationId is the method followed by the pattern, with each non-alphanumeric character
  // replaced by an underscore: GET with /api/requests/{id} gives GET_api_requests__id_.
  for (char c : route.pattern) id.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  w.key("operationId");
  w.string(id);
  std::string_view p = route.pattern;
  // Only the first brace pair becomes a path parameter. It is always a required string, named by
  // the text inside the braces.
  if (size_t open = p.find('{'); open != std::string_view::npos) {
    size_t close = p.find('}', open);
    w.key("parameters");
    w.raw(std::string(R"([{"name":")")
              .append(p.substr(open + 1, close - open - 1))
              .append(R"(","in":"path","required":true,"schema":{"type":"string"}}])"));
  }
  // request and answer hold schema JSON that is written verbatim, so each must be valid JSON on
  // its own.
  if (!n.request.empty()) {
    w.key("requestBody");
    w.raw(std::string(R"({"required":true,"content":{"application/json":{"schema":)").append(n.request).append("}}}"));
  }
  w.key("responses");
  w.beginObject();
  // The route's success status becomes the response key, so 201 gives "201". Routes without an
  // answer schema describe no body.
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

std::string apiDescription(const Router& router) {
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
  w.string(kEventsDescription);
  w.endObject();
  w.key("servers");
  w.raw(R"([{"url":"http://127.0.0.1:8080"}])");
  w.key("paths");
  w.beginObject();
  const auto& routes = router.list();
  // OpenAPI keys each path only once, so routes sharing a pattern are gathered under the first
  // one's key, with done marking them. Paths keep the order in which they first appear, and
  // methods keep the router's order.
  std::vector<bool> done(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    if (done[i]) continue;
    w.key(routes[i].pattern);
    w.beginObject();
    for (size_t k = i; k < routes.size(); ++k) {
      if (routes[k].pattern != routes[i].pattern) continue;
      done[k] = true;
      std::string method;
      // Method keys are lower case, as OpenAPI names operations get, post and so on.
      for (char c : routes[k].method) method.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      w.key(method);
      w.beginObject();
      writeOperation(w, routes[k]);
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
  // The Error schema is written by hand to match kError's reference; every other schema is
  // generated from its record's field table.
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

void handleOpenAPI(const Deps& d, ApiRequest&, ApiResponse& res) {
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  // The table is a few dozen small records: building it again is cheaper
  // than the document written from it.
  res.body = apiDescription(routes(d));
  // A trailing newline ends the body.
  res.body.push_back('\n');
}

}  // namespace quorbel::webapi
