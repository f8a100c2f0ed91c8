#pragma once
// The descriptor source of .proto files, compiled in-process. Internal to the
// package.

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "grpcx/descriptor_source.h"
#include "model/model.h"

namespace quorbel::grpcx {

// Compiles the selected .proto files together in one pool, each under the
// name relativeTo gives it.
Result<std::unique_ptr<DescriptorSource>> newProtoSource(const model::GRPCSpec& spec);

// The name under which a selected file is compiled: its path relative to the
// longest import path that contains it, else its base name.
std::string relativeTo(const std::vector<std::string>& importPaths, const std::string& file);

}  // namespace quorbel::grpcx
