#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <morvane/schema/json.hpp>
#include <morvane/schema/result.hpp>

namespace morvane::engine::scripting {

// The library's crypto and encoding operations: JSON text in, {"value"} or {"error"} out.
std::string mrv_call(std::string_view op, std::string_view args_json);
// The same operations on arguments already read, for callers that skip the JSON text.
schema::Result<schema::Json> run_mrv_operation(std::string_view op, const schema::Json& args);

schema::Result<std::string> material(const schema::Json* value, std::string_view name);
schema::Result<std::string> encode(std::string_view bytes, const schema::Json* encoding);
std::optional<std::string> decode_base64(std::string_view text);
std::optional<std::string> decode_hex(std::string_view text);
std::optional<std::string> pem_to_der(std::string_view text);

}  // namespace morvane::engine::scripting
