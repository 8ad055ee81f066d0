#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>

namespace morvane::desktop::commands::secrets {

// The application-data folder: set once at start-up, then read from any thread.
class DataDir {
public:
    DataDir() = default;
    explicit DataDir(std::filesystem::path path);
    DataDir(const DataDir&) = delete;
    DataDir& operator=(const DataDir&) = delete;

    // The first folder stays; a later one is dropped and the answer is false.
    bool set(std::filesystem::path path);
    // Null until set.
    const std::filesystem::path* get() const;

private:
    std::mutex setting_;
    std::filesystem::path path_;
    std::atomic<bool> ready_{false};
};

// The process's folder, recorded by the setup hook.
extern DataDir DATA_DIR;

}  // namespace morvane::desktop::commands::secrets
