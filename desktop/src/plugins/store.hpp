#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lib/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop::plugins {

// The page's own settings and lists, far from this; a larger file was not written by the page.
inline constexpr std::size_t max_store_file_bytes = std::size_t{64} << 20;

// Key-value store files of the application-data folder: each file is one JSON object, loaded
// on first use and written back, atomically, on save.
class StoreFiles {
public:
    using Rid = std::uint32_t;

    // Same path, same resource. A missing file loads as an empty store.
    schema::Result<Rid> load(const std::string& path);
    std::optional<Rid> find(const std::string& path) const;

    schema::Result<Json> get(Rid rid, const std::string& key) const;  // [value, exists]
    schema::Result<void> set(Rid rid, const std::string& key, Json value);
    schema::Result<bool> erase(Rid rid, const std::string& key);
    schema::Result<bool> has(Rid rid, const std::string& key) const;
    schema::Result<void> clear(Rid rid);
    schema::Result<Json> keys(Rid rid) const;
    schema::Result<Json> values(Rid rid) const;
    schema::Result<Json> entries(Rid rid) const;
    schema::Result<std::size_t> length(Rid rid) const;
    schema::Result<void> reload(Rid rid);
    schema::Result<void> save(Rid rid);

private:
    struct Store {
        std::filesystem::path file;
        Json data = Json::object();
    };
    schema::Result<std::filesystem::path> file_for(const std::string& path) const;
    static schema::Result<Json> read_file(const std::filesystem::path& file);

    // Runs `fn` on the store under the lock; an unknown id fails.
    template <class Fn>
    auto with(Rid rid, Fn&& fn) { return with_impl(*this, rid, fn); }
    template <class Fn>
    auto with(Rid rid, Fn&& fn) const { return with_impl(*this, rid, fn); }
    template <class Self, class Fn>
    static auto with_impl(Self& self, Rid rid, Fn& fn) -> decltype(fn(self.stores_.begin()->second)) {
        std::lock_guard lock(self.mutex_);
        auto it = self.stores_.find(rid);
        if (it == self.stores_.end()) return schema::Error::format("no store is loaded under the resource id {}", rid);
        return fn(it->second);
    }

    mutable std::mutex mutex_;
    std::map<Rid, Store> stores_;
    std::map<std::string, Rid> by_path_;
    Rid next_ = 1;
};

}  // namespace morvane::desktop::plugins
