// Mock servers over the API: started from an OpenAPI description, a saved
// collection's examples or the history; listed; stopped. Each request a
// mock serves is announced as "mock:request".

#include "mock/mock.h"
#include "store/history.h"
#include "store/workspace.h"
#include "webapi/envelope.h"
#include "webapi/events.h"
#include "webapi/handlers.h"
#include "webapi/hub.h"

namespace quorbel::webapi {

namespace {

// Where a mock's routes come from: "openapi" (text, or a file), "collection"
// (a saved collection's id) or "history" (an optional search).
struct MockSource {
  // Kind picks which of the other fields routesOf reads; fields belonging to another kind are
  // ignored.
  std::string Kind;
  std::string Text;
  std::string File;
  std::string CollectionID;
  std::string Search;
};
constexpr auto jsonFields(std::type_identity<MockSource>) {
  using json::field;
  return std::tuple{field("kind", &MockSource::Kind), field("text", &MockSource::Text),
                    field("file", &MockSource::File), field("collectionId", &MockSource::CollectionID),
                    field("search", &MockSource::Search)};
}

struct StartMock {
  MockSource Source;
  int64_t Port = 0;
  std::string Host = "127.0.0.1";
  mock::Options Options;
};
constexpr auto jsonFields(std::type_identity<StartMock>) {
  using json::field;
  return std::tuple{field("source", &StartMock::Source), field("port", &StartMock::Port),
                    field("host", &StartMock::Host), field("options", &StartMock::Options)};
}

Result<mock::Routes> routesOf(const Deps& d, const MockSource& s) {
  if (s.Kind == "openapi") {
    // Inline text wins when both are given; the file is read only when "text" is empty.
    if (!s.Text.empty()) return mock::fromOpenAPI(s.Text);
    if (s.File.empty()) return fail("an openapi source needs \"text\" or \"file\"");
    auto text = store::readFile(s.File);
    if (!text) return std::unexpected(text.error());
    return mock::fromOpenAPI(*text);
  }
  if (s.Kind == "collection") {
    auto all = d.workspace.ListCollections();
    if (!all) return std::unexpected(all.error());
    // The whole collection list is read on every start and searched for an exact id match; no
    // match is an error naming the id.
    for (const auto& c : *all)
      if (c.ID == s.CollectionID) return mock::fromCollection(c);
    return fail("no collection with id " + quote(s.CollectionID));
  }
  // The search goes to fromHistory as given, empty included.
  if (s.Kind == "history") return mock::fromHistory(d.history, s.Search);
  return fail("source kind must be \"openapi\", \"collection\" or \"history\"");
}

// Builds the label passed to mocks.start. Any kind other than "openapi" or "collection" gets the
// history label, but routesOf has already refused unknown kinds before this runs.
std::string describe(const MockSource& s) {
  if (s.Kind == "openapi") return s.File.empty() ? "openapi" : "openapi " + s.File;
  if (s.Kind == "collection") return "collection " + s.CollectionID;
  return s.Search.empty() ? "history" : "history " + s.Search;
}

}  // namespace

void handleStartMock(const Deps& d, ApiRequest& req, ApiResponse& res) {
  StartMock body;
  if (auto st = readJSON(req, body); !st) return writeError(res, 400, st.error());
  // The range check comes first so that the uint16_t cast below never truncates; port 0 is passed
  // through, and what it means is up to mocks.start.
  if (body.Port < 0 || body.Port > 65535) return writeError(res, 400, Error{"port must be from 0 to 65535"});
  auto routes = routesOf(d, body.Source);
  if (!routes) return writeError(res, 400, routes.error());
  // An absent "host" keeps the member's default, and an explicit empty one is replaced here, so
  // Listen always gets a host.
  mock::Server::Listen where{.Host = body.Host.empty() ? "127.0.0.1" : body.Host,
                             .Port = static_cast<uint16_t>(body.Port)};
  // The callback captures the hub itself rather than d, and broadcasts every request log a mock
  // records as kMockRequest.
  Hub& hub = d.hub;
  auto started = d.mocks.start(std::move(*routes), body.Options, describe(body.Source), where,
                               [&hub](const mock::RequestLog& l) { hub.broadcast(kMockRequest, l); });
  // A port in use is the client's to change: 409.
  if (!started)
    return writeError(res, started.error().message.ends_with("already in use") ? 409 : 400, started.error());
  // 201, with whatever start returned for the new mock.
  writeJSON(res, 201, *started);
}

// The list is written exactly as mocks.list returns it.
void handleListMocks(const Deps& d, ApiRequest&, ApiResponse& res) { writeJSON(res, 200, d.mocks.list()); }

void handleStopMock(const Deps& d, ApiRequest& req, ApiResponse& res) {
  // A false from stop means no mock had that id, so the answer is 404 quoting the id.
  if (!d.mocks.stop(req.param("id"))) return writeError(res, 404, Error{"no mock with id " + quote(req.param("id"))});
  writeNoContent(res);
}

}  // namespace quorbel::webapi
