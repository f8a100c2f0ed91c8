#pragma once
// The API described for client generators: an OpenAPI 3.1 document of every
// route, kept as a table beside the route table (routes.cpp). A test holds
// the two together: a route added there needs its line here.

#include <string>
#include <string_view>
#include <vector>

namespace quorbel::webapi {

struct RouteNote {
  std::string_view method;
  std::string_view pattern;
  std::string_view summary;
  std::string_view request;  // schema of the body: a JSON schema text, or "" for none
  std::string_view answer;   // schema of the success answer, or "" for 204
  int status = 200;          // the success status
};

const std::vector<RouteNote>& routeNotes();

// The OpenAPI 3.1 document (JSON).
std::string apiDescription();

}  // namespace quorbel::webapi
