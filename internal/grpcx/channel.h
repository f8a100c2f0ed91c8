#pragma once
// The connection set-up shared by Describe and Invoke. Internal to the
// package.

#include <grpcpp/channel.h>

#include <memory>
#include <string_view>

#include "common/result.h"
#include "model/model.h"

namespace quorbel::grpcx {

// A client connection for the GRPCSpec's target. Nothing is dialled yet:
// connection errors surface with the first call.
Result<std::shared_ptr<grpc::Channel>> dial(const model::Settings& settings, const model::GRPCSpec& spec);

}  // namespace quorbel::grpcx
