#pragma once

#include <optional>
#include <string_view>

namespace morvane::engine::protocol::grpc {

// The text of "google/api/http.proto" or "google/api/annotations.proto", which a .proto with
// HTTP rules imports; none for any other name.
std::optional<std::string_view> google_api_file(std::string_view name);

}  // namespace morvane::engine::protocol::grpc
