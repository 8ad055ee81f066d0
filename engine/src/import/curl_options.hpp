#pragma once

#include <span>
#include <string_view>

namespace morvane::engine::import::detail {

struct CurlOption {
    std::string_view long_name;  // without the leading "--"
    char short_name;             // '\0' when there is none
    bool takes_value;
};

std::span<const CurlOption> curl_options();

}  // namespace morvane::engine::import::detail
