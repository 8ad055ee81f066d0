#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lib/json.hpp"
#include "lib/responder.hpp"

namespace morvane::desktop {

using Bytes = std::vector<std::uint8_t>;

// One IPC call as the shell hands it over: the command name, its payload (a JSON object of
// camelCase arguments, or raw bytes), the label of the calling window and the responder.
struct Call {
    std::string command;
    std::variant<Json, Bytes> payload = Json::object();
    std::string window;
    Responder responder;
};

}  // namespace morvane::desktop
