#include "shell/held_parts.hpp"

#include <algorithm>

#include "mcp/random_id.hpp"

namespace morvane::desktop {

std::string HeldParts::hold(std::string bytes) {
    std::string name = mcp::random_id();
    if (name.empty()) return {};
    std::string path = std::string(path_prefix) + name;
    total_bytes_ += bytes.size();
    held_.push_back({path, std::move(bytes)});
    while (held_.size() > 1 && (held_.size() > max_parts || total_bytes_ > max_total_bytes)) {
        total_bytes_ -= held_.front().bytes.size();
        held_.pop_front();
    }
    return path;
}

std::optional<std::string> HeldParts::take(std::string_view path) {
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.path == path; });
    if (it == held_.end()) return std::nullopt;
    std::string bytes = std::move(it->bytes);
    total_bytes_ -= bytes.size();
    held_.erase(it);
    return bytes;
}

}  // namespace morvane::desktop
