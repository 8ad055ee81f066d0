#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lib/json.hpp"
#include "lib/responder.hpp"

namespace morvane::desktop {

using Bytes = std::vector<std::uint8_t>;

class PageChannel;

// One IPC call as the shell hands it over: the command name, its payload (a JSON object of
// camelCase arguments, or raw bytes), the label of the calling window, the responder and the
// channel the page passed with it, if any. The call holds its channel until it is done.
struct Call {
    std::string command;
    std::variant<Json, Bytes> payload = Json::object();
    std::string window;
    Responder responder;
    std::shared_ptr<PageChannel> channel = nullptr;
};

}  // namespace morvane::desktop
