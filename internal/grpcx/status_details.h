#pragma once
// The details of a failed call's status (a serialized google.rpc.Status) as
// text. Internal to the package.

#include <string>

namespace quorbel::grpcx {

// "Details:" and one JSON text a detail, decoded against the types compiled
// into this program; empty when the status carries no details.
std::string formatDetails(const std::string& serialized);

}  // namespace quorbel::grpcx
