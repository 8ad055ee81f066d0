/*
 * Keeps reply bodies in a map by send id, beside a queue of the ids in order of arrival and a
 * running byte total, all guarded by one mutex. Keeping a body first takes out the one under the
 * same id, so a repeated id moves to the back of the queue as the newest.
 */
#include "commands/request/body_store.hpp"

#include <algorithm>

namespace morvane::desktop::commands::request {

std::string ResponseBodyStore::take_locked(const std::string& send_id) {
    auto it = by_id_.find(send_id);
    if (it == by_id_.end()) return {};
    std::string bytes = std::move(it->second);
    total_bytes_ -= bytes.size();
    by_id_.erase(it);
    oldest_first_.erase(std::find(oldest_first_.begin(), oldest_first_.end(), send_id));
    return bytes;
}

// Needs mutex_ held and the id already taken out: emplace would leave an existing body in place
// while the total and the queue counted the new one.
void ResponseBodyStore::add_locked(const std::string& send_id, std::string bytes) {
    total_bytes_ += bytes.size();
    by_id_.emplace(send_id, std::move(bytes));
    oldest_first_.push_back(send_id);
    // Bodies of 30, 20 and 25 MiB make 75, so the first goes and 45 remain. A body within the
    // per-body cap never evicts itself.
    while (total_bytes_ > max_total_bytes && !oldest_first_.empty()) {
        auto oldest = by_id_.find(oldest_first_.front());
        total_bytes_ -= oldest->second.size();
        by_id_.erase(oldest);
        oldest_first_.pop_front();
    }
}

void ResponseBodyStore::keep(const std::string& send_id, std::string bytes) {
    std::lock_guard lock(mutex_);
    take_locked(send_id);
    add_locked(send_id, std::move(bytes));
}

void ResponseBodyStore::keep_copy(const std::string& send_id, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // For 800 new bytes, a taken buffer is reused up to a capacity of 900.
    std::string buffer = take_locked(send_id);
    // Memory well past the body's own would not be counted in the total.
    if (buffer.capacity() > bytes.size() + bytes.size() / 8) buffer = std::string();
    buffer.assign(bytes);
    add_locked(send_id, std::move(buffer));
}

void ResponseBodyStore::forget(const std::string& send_id) {
    std::lock_guard lock(mutex_);
    take_locked(send_id);
}

std::optional<std::string> ResponseBodyStore::copy(const std::string& send_id) const {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(send_id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
}

std::size_t ResponseBodyStore::total_bytes() const {
    std::lock_guard lock(mutex_);
    return total_bytes_;
}

}  // namespace morvane::desktop::commands::request
