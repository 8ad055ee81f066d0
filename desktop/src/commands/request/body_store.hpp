#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::desktop::commands::request {

// The raw bodies of recent replies, by send id, so the page can save one to a file. Memory
// is bounded: a body over the per-body cap is never kept and the oldest go first.
class ResponseBodyStore {
public:
    static constexpr std::size_t max_body_bytes = 32 * 1024 * 1024;
    static constexpr std::size_t max_total_bytes = 64 * 1024 * 1024;

    // `bytes` must be at most max_body_bytes.
    void keep(const std::string& send_id, std::string bytes);
    // Keeps a copy of `bytes`, in the memory of the body kept under the same id when that is
    // about as large: a tab sent again mostly answers about as much, and a new buffer of a large
    // body is faulted in page by page, which cost more than the copy itself (20 MB: some 13 ms
    // against 5).
    void keep_copy(const std::string& send_id, std::string_view bytes);
    void forget(const std::string& send_id);
    std::optional<std::string> copy(const std::string& send_id) const;
    std::size_t total_bytes() const;

private:
    // Takes the body kept under the id out of the store, empty when there was none.
    std::string take_locked(const std::string& send_id);
    void add_locked(const std::string& send_id, std::string bytes);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> by_id_;
    std::deque<std::string> oldest_first_;
    std::size_t total_bytes_ = 0;
};

}  // namespace morvane::desktop::commands::request
