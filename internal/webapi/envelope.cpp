/*
 * Errors leave as {"error": message} JSON with the given status; a no-content answer sets 204 and
 * clears any body written before.
 */
#include "webapi/envelope.h"

namespace quorbel::webapi {

namespace {

struct ErrorEnvelope {
  std::string error;
};
constexpr auto jsonFields(std::type_identity<ErrorEnvelope>) {
  return std::tuple{json::field("error", &ErrorEnvelope::error)};
}

}  // namespace

void writeError(ApiResponse& res, int status, const Error& err) { writeJSON(res, status, ErrorEnvelope{err.message}); }

void writeNoContent(ApiResponse& res) {
  res.status = 204;
  res.body.clear();
}

}  // namespace quorbel::webapi
