#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <morvane/engine/route/gateway.hpp>

namespace morvane::engine::route {

struct NginxBlock {
    std::vector<std::string> args;
    std::vector<std::vector<std::string>> directives;
    std::vector<NginxBlock> blocks;
};

std::vector<std::string> tokenize_nginx(std::string_view text);
// Reads up to the matching "}" when nested, or to the end at the top level.
std::pair<std::vector<std::vector<std::string>>, std::vector<NginxBlock>> parse_nginx_body(
    const std::vector<std::string>& tokens, std::size_t& position, bool nested);
void collect_nginx_locations(const std::vector<NginxBlock>& blocks, std::vector<GatewayRoute>& routes);

}  // namespace morvane::engine::route
