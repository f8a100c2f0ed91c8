#pragma once
// A request checked against its OpenAPI operation. Internal to the package.

#include <vector>

#include "common/form.h"
#include "mock/match.h"
#include "mock/mock.h"

namespace quorbel::mock {

// The status that answers the problems found with the request's parameters
// and body, appended to problems: 422 for parameters or a body that do not
// fit their schemas (as OpenAPI mock tools answer), 400 for a body that does
// not read as JSON, 415 for a media type the operation does not take; 0
// when there are none.
int validateRequest(const convert::OpenAPIDescription& d, const convert::OpenAPIOperation& op, const Params& params,
                    const FormValues& query, const Incoming& in, std::vector<Problem>& problems);

}  // namespace quorbel::mock
