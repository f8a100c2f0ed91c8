// Import from other tools' formats and export to curl.

#include "convert/convert.h"
#include "cookies/cookies.h"
#include "exec/exec.h"
#include "httpx/httpx.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/state.h"

namespace quorbel::webapi {

namespace {

// Body of handleImport: text and format go to convert::importText, and save also stores what was
// imported.
struct ImportRequest {
  std::string Text;
  std::string Format;
  bool Save = false;
};
constexpr auto jsonFields(std::type_identity<ImportRequest>) {
  return std::tuple{json::field("text", &ImportRequest::Text), json::field("format", &ImportRequest::Format),
                    json::field("save", &ImportRequest::Save)};
}

// Body of handleExport: only the "curl" format is taken; resolve substitutes variables and adds
// the jar's cookies.
struct ExportRequest {
  model::Request Request;
  std::string Format;
  bool Resolve = false;
};
constexpr auto jsonFields(std::type_identity<ExportRequest>) {
  return std::tuple{json::field("request", &ExportRequest::Request), json::field("format", &ExportRequest::Format),
                    json::field("resolve", &ExportRequest::Resolve)};
}

struct ExportAnswer {
  std::string Text;
};
constexpr auto jsonFields(std::type_identity<ExportAnswer>) {
  return std::tuple{json::field("text", &ExportAnswer::Text)};
}

}  // namespace

void handleImport(const Deps& d, ApiRequest& req, ApiResponse& res) {
  ImportRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  auto out = convert::importText(in.Text, in.Format);
  // Text the converter cannot read answers 400, and nothing is stored.
  if (!out) return writeError(res, 400, out.error());
  if (in.Save) {
    // Ids are replaced before either save, and the collection is saved before the environment.
    // Every save failure here answers 500, idTaken included, unlike writeSaveError.
    if (auto st = convert::giveFreshIDs(*out); !st) return writeError(res, 500, st.error());
    if (out->Collection)
      if (auto st = d.workspace.SaveCollection(*out->Collection); !st) return writeError(res, 500, st.error().error);
    if (out->Environment) {
      if (auto st = d.workspace.SaveEnvironment(*out->Environment); !st) return writeError(res, 500, st.error().error);
      // Only an imported environment refreshes the environment cache.
      d.state.refreshEnvironments();
    }
  }
  // The answer is the converted result, whether or not it was saved.
  writeJSON(res, 200, *out);
}

void handleExport(const Deps& d, ApiRequest& req, ApiResponse& res) {
  ExportRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  // Example: format "har" answers 400 with "unsupported export format" and the quoted format.
  if (in.Format != "curl") return writeError(res, 400, Error{"unsupported export format " + quote(in.Format)});
  model::Request r = in.Resolve ? d.state.resolver().Request(in.Request) : in.Request;
  // Resolved, the command carries what a send would: the jar's cookies too.
  std::string cookies;
  // Cookies are looked up only when resolving. exec::jarFor chooses from r and the workspace jar,
  // which is null when the settings keep no cookies. A request whose URL cannot be built exports
  // without cookies.
  if (cookies::Jar* jar = in.Resolve ? exec::jarFor(r, workspaceJar(d)) : nullptr) {
    if (auto url = httpx::buildURL(r)) cookies = jar->header(*url, Time::now());
  }
  auto text = convert::exportCurl(r, cookies);
  if (!text) return writeError(res, 400, text.error());
  writeJSON(res, 200, ExportAnswer{std::move(*text)});
}

}  // namespace quorbel::webapi
