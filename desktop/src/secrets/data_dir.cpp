/*
 * Holds the application-data folder, which is set once and then read without taking a lock.
 */
#include "secrets/data_dir.hpp"

namespace morvane::desktop::commands::secrets {

DataDir DATA_DIR;

DataDir::DataDir(std::filesystem::path path) : path_(std::move(path)), ready_(true) {}

bool DataDir::set(std::filesystem::path path) {
    std::lock_guard lock(setting_);
    if (ready_.load(std::memory_order_acquire)) return false;
    path_ = std::move(path);
    // Released after the path is written, so a get() that sees true also sees the complete path.
    ready_.store(true, std::memory_order_release);
    return true;
}

const std::filesystem::path* DataDir::get() const {
    return ready_.load(std::memory_order_acquire) ? &path_ : nullptr;
}

}  // namespace morvane::desktop::commands::secrets
