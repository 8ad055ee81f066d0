#pragma once

// What the loopback echo route saw, as the import oracles compare it with what a reference tool
// sent to the same route.
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/engine/text.hpp"

namespace morvane::desktop::testing {

// What the echo route saw: the method and request target as bytes, the headers and the body.
struct Echo {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    const std::string* header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (engine::equals_ignoring_ascii_case(key, name)) return &value;
        return nullptr;
    }
};

inline Echo parse_echo(const std::string& text) {
    Echo echo;
    const auto head_end = text.find("\n\n");
    std::istringstream head(text.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    const auto space = line.find(' ');
    echo.method = line.substr(0, space);
    echo.target = line.substr(space + 1);
    while (std::getline(head, line)) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos) echo.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (head_end != std::string::npos) echo.body = text.substr(head_end + 2);
    // Multipart boundaries are random; the media type and the body around them are compared.
    if (const std::string* type = echo.header("content-type")) {
        if (const auto at = type->find("boundary="); at != std::string::npos) {
            std::string boundary = type->substr(at + 9);
            engine::replace_all(echo.body, boundary, "BOUNDARY");
            for (auto& [key, value] : echo.headers)
                if (engine::ascii_lowercase(key) == "content-type") value = value.substr(0, value.find(';'));
        }
    }
    return echo;
}

}  // namespace morvane::desktop::testing
