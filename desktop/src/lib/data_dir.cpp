/*
 * Publishes a heap-allocated path through one atomic pointer, so readers need no lock and get
 * their own copy.
 */
#include "lib/data_dir.hpp"

namespace morvane::desktop {

bool SetOncePath::set(std::filesystem::path path) {
    auto* fresh = new std::filesystem::path(std::move(path));
    const std::filesystem::path* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    // Another value was there first; this one was never published, so no reader can hold it.
    delete fresh;
    return false;
}

std::optional<std::filesystem::path> SetOncePath::get() const {
    const auto* value = value_.load(std::memory_order_acquire);
    if (!value) return std::nullopt;
    return *value;
}

namespace commands::secrets {
SetOncePath DATA_DIR;
}

}  // namespace morvane::desktop
