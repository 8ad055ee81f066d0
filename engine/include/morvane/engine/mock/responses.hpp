#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/engine/mock/context.hpp"
#include "morvane/engine/mock/validate.hpp"

// Every answer a mock sends is built here: complete, in memory, with headers that cannot fail.
namespace morvane::engine::mock {

struct MockResponse {
    std::uint16_t status = 200;
    HeaderList headers;  // lower-case names in the order set; a name may repeat
    std::string body;
};

inline constexpr std::size_t max_header_value_chars = 512;
inline constexpr std::size_t max_violation_headers = 10;

// At most 512 characters, each outside printable ASCII replaced by a space.
std::string header_safe(std::string_view text);
// Replaces every value of `name`; an invalid header name sets nothing.
void insert_header(HeaderList& headers, std::string_view name, std::string_view value);
void cors_headers(bool on, HeaderList& headers);

// {"error":…,"problems":[…],"source":"morvane-mock"}, compact; a 204 has no body.
MockResponse problem(const Ctx& ctx, std::uint16_t status, std::string_view error, const std::vector<std::string>& problems);
MockResponse serve_declared(const Ctx& ctx, const spec::ResolvedSpec& spec, const spec::ResolvedEndpoint& endpoint,
                            const spec::ResponseDoc& response, std::string_view operation);
MockResponse violation_response(const Ctx& ctx, const spec::ResolvedSpec& spec, const spec::ResolvedEndpoint& endpoint,
                                std::string_view operation, const std::vector<std::string>& problems);
MockResponse preflight(const Ctx& ctx);
void record_violation(const Ctx& ctx, std::string_view method, std::string_view path, std::string_view operation,
                      const std::vector<std::string>& problems);

}  // namespace morvane::engine::mock
