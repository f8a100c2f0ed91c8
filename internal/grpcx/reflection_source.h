#pragma once
// The descriptor source of server reflection. Internal to the package.

#include <grpcpp/channel.h>

#include <memory>

#include "grpcx/descriptor_source.h"

namespace quorbel::grpcx {

class CallControl;

// Asks the server over the channel, on one reflection stream under control's
// deadline and cancellation; nothing is sent before the first question.
std::unique_ptr<DescriptorSource> newReflectionSource(std::shared_ptr<grpc::Channel> channel, CallControl& control);

}  // namespace quorbel::grpcx
