#pragma once
// The connection set-up shared by Describe and Invoke. Internal to the
// package.

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/model.h"

namespace quorbel::grpcx {

// A client connection for the GRPCSpec's target. Nothing is dialled yet:
// connection errors surface with the first call.
Result<std::shared_ptr<grpc::Channel>> dial(const model::Settings& settings, const model::GRPCSpec& spec);

// text, the failure of a call on channel, with the alert the peer refused
// the TLS handshake with: grpc++ says only that the connection failed. When
// the channel never connected, one handshake of our own like the channel's,
// within limit (2 s at most), looks for the refusal; text stays as it is
// when there is none.
std::string withPeerRefusal(std::string text, grpc::Channel& channel, const model::Settings& settings,
                            const model::GRPCSpec& spec, std::chrono::milliseconds limit);

}  // namespace quorbel::grpcx
