#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

namespace morvane::desktop {

// A path that can be set once and is read from any thread afterwards; the first value stays.
class SetOncePath {
public:
    SetOncePath() = default;
    SetOncePath(const SetOncePath&) = delete;
    SetOncePath& operator=(const SetOncePath&) = delete;
    ~SetOncePath() { delete value_.load(std::memory_order_acquire); }

    // False when a value was already set; the new one is then dropped.
    bool set(std::filesystem::path path);
    std::optional<std::filesystem::path> get() const;

private:
    std::atomic<const std::filesystem::path*> value_{nullptr};
};

namespace commands::secrets {
// The per-user application-data folder, set by the start-up's setup hook. Empty until then.
extern SetOncePath DATA_DIR;
}  // namespace commands::secrets

}  // namespace morvane::desktop
