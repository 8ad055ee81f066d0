#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace morvane::desktop::commands::request {

// The raw bodies of recent replies, by send id, so the page can save one to a file. Memory
// is bounded: a body over the per-body cap is never kept and the oldest go first.
class ResponseBodyStore {
public:
    static constexpr std::size_t max_body_bytes = 32 * 1024 * 1024;
    static constexpr std::size_t max_total_bytes = 64 * 1024 * 1024;

    // `bytes` must be at most max_body_bytes.
    void keep(const std::string& send_id, std::string bytes);
    void forget(const std::string& send_id);
    std::optional<std::string> copy(const std::string& send_id) const;
    std::size_t total_bytes() const;

private:
    void remove_locked(const std::string& send_id);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> by_id_;
    std::deque<std::string> oldest_first_;
    std::size_t total_bytes_ = 0;
};

}  // namespace morvane::desktop::commands::request
