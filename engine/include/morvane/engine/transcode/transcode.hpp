#pragma once

#include <string>
#include <string_view>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/grpc/grpc_protocol.hpp>
#include <morvane/schema/request.hpp>

namespace morvane::engine::transcode {

using protocol::grpc::HttpBinding;

// The REST form of a unary gRPC request under its method's first google.api.http binding.
// Failures are route errors.
EngineResult<schema::Request> transcode_request(const schema::Request& request,
                                                const protocol::grpc::PoolPtr& pool);

// The origin a gRPC target names, with its gRPC scheme turned into the HTTP one.
std::string grpc_origin(std::string_view url);

}  // namespace morvane::engine::transcode
