#pragma once
// The JSON envelope of the API: bodies in, answers and errors out.

#include "common/result.h"
#include "json/json.h"
#include "webapi/router.h"

namespace quorbel::webapi {

template <class T>
void writeJSON(ApiResponse& res, int status, const T& v) {
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = json::encode(v);
  res.body.push_back('\n');
}

void writeError(ApiResponse& res, int status, const Error& err);
void writeNoContent(ApiResponse& res);

// Decodes the first JSON value of the body into v; an empty body fails with
// "EOF".
template <class T>
Status readJSON(const ApiRequest& req, T& v) {
  if (!req.bodyError.empty()) return fail(req.bodyError);
  return json::decode(req.body, v);
}

}  // namespace quorbel::webapi
