#pragma once
// The API described for client generators: an OpenAPI 3.1 document written
// from the route table, each route with the description it carries
// (Route::doc, routes.cpp).

#include <string>

#include "webapi/router.h"

namespace quorbel::webapi {

// The OpenAPI 3.1 document (JSON) of router's routes: one path per pattern,
// in the order the patterns first appear.
std::string apiDescription(const Router& router);

}  // namespace quorbel::webapi
