/*
 * Serves the page's key-value stores, each one a JSON object held in memory and backed by a file
 * in the data folder. Loading a path reads its file and gives out a numeric id; every later read
 * or change goes through that id and touches only memory, until a save writes the object out or a
 * reload reads it in again. One mutex guards the stores and the path index. The plugin at the end
 * exposes these operations as commands, with saves passed through a serial queue.
 */
#include "plugins/store.hpp"

#include <utility>

#include "secrets/data_dir.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/json_text.hpp"
#include "morvane/schema/named_file.hpp"
#include "plugins/plugins.hpp"

namespace morvane::desktop::plugins {

using schema::Error;
using schema::Result;

// Fails until the data folder is set. The result is the folder joined with the page's name, so
// "lists/a.json" lands in its "lists" subfolder.
Result<std::filesystem::path> StoreFiles::file_for(const std::string& path) const {
    auto dir = commands::secrets::DATA_DIR.get();
    if (!dir) return Error("app data dir not initialized");
    // The page names its store files; a name must not reach outside the data folder.
    std::filesystem::path relative(path);
    // An absolute path has to be refused here, because joining one with operator/ would drop the
    // data folder altogether.
    bool inside = !relative.empty() && relative.is_relative();
    // Whole components are compared, so "../a.json" and "a/../b.json" are refused while
    // "a..b.json" passes.
    for (const auto& part : relative)
        if (part == "..") inside = false;
    if (!inside) return Error::format("store {} must be a file inside the application data folder", path);
    return *dir / relative;
}

// A missing file gives an empty object, but one that exists and does not hold an object is an
// error. The rest of the class relies on the data being an object.
Result<Json> StoreFiles::read_file(const std::filesystem::path& file) {
    auto text = schema::read_named_file_if_present(file, max_store_file_bytes);
    if (!text) return Error::format("cannot read {}: {}", file.string(), text.error().message);
    if (!*text) return Json::object();
    Json data = schema::parse_json_or_discarded(**text);
    if (data.is_discarded() || !data.is_object())
        return Error::format("cannot read {}: the file is not a JSON object", file.string());
    return data;
}

// The lock is held across the disk read, so two loads of one path cannot both miss the index and
// create two stores. The first load of "a.json" answers 1, a second one 1 again, and "b.json" then
// gets 2.
Result<StoreFiles::Rid> StoreFiles::load(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto it = by_path_.find(path); it != by_path_.end()) return it->second;
    auto file = file_for(path);
    if (!file) return std::move(file).error();
    auto data = read_file(*file);
    if (!data) return std::move(data).error();
    // Reached only after a good read: a failed load records nothing, uses up no id, and can be
    // tried again.
    Rid rid = next_++;
    stores_[rid] = Store{*file, std::move(*data)};
    by_path_[path] = rid;
    return rid;
}

// Looks only at what is already loaded and never reads the disk.
std::optional<StoreFiles::Rid> StoreFiles::find(const std::string& path) const {
    std::lock_guard lock(mutex_);
    if (auto it = by_path_.find(path); it != by_path_.end()) return it->second;
    return std::nullopt;
}

Result<Json> StoreFiles::get(Rid rid, const std::string& key) const {
    return with(rid, [&](const Store& st) -> Result<Json> {
        auto it = st.data.find(key);
        // The flag tells a stored null from an absent key: with {"a": null}, "a" answers [null,
        // true] and "b" answers [null, false].
        if (it == st.data.end()) return Json::array({nullptr, false});
        return Json::array({*it, true});
    });
}

// Adds the key or replaces its value, in memory only; the file changes at the next save.
Result<void> StoreFiles::set(Rid rid, const std::string& key, Json value) {
    return with(rid, [&](Store& st) -> Result<void> {
        st.data[key] = std::move(value);
        return {};
    });
}

Result<bool> StoreFiles::erase(Rid rid, const std::string& key) {
    // The return type has to be spelled out: with_impl takes its own from the lambda, and a plain
    // bool could not carry the unknown-id error.
    return with(rid, [&](Store& st) -> Result<bool> { return st.data.erase(key) > 0; });
}

Result<bool> StoreFiles::has(Rid rid, const std::string& key) const {
    return with(rid, [&](const Store& st) -> Result<bool> { return st.data.contains(key); });
}

Result<void> StoreFiles::clear(Rid rid) {
    return with(rid, [&](Store& st) -> Result<void> {
        // An empty object rather than a null, so that a save writes text which read_file accepts
        // again.
        st.data = Json::object();
        return {};
    });
}

Result<Json> StoreFiles::keys(Rid rid) const {
    return with(rid, [&](const Store& st) -> Result<Json> {
        Json out = Json::array();
        for (const auto& [k, v] : st.data.items()) out.push_back(k);
        return out;
    });
}

Result<Json> StoreFiles::values(Rid rid) const {
    return with(rid, [&](const Store& st) -> Result<Json> {
        Json out = Json::array();
        for (const auto& [k, v] : st.data.items()) out.push_back(v);
        return out;
    });
}

Result<Json> StoreFiles::entries(Rid rid) const {
    return with(rid, [&](const Store& st) -> Result<Json> {
        Json out = Json::array();
        for (const auto& [k, v] : st.data.items()) out.push_back(Json::array({k, v}));
        return out;
    });
}

Result<std::size_t> StoreFiles::length(Rid rid) const {
    return with(rid, [&](const Store& st) -> Result<std::size_t> { return st.data.size(); });
}

// Drops unsaved changes, and a file that has since been deleted leaves the store empty.
Result<void> StoreFiles::reload(Rid rid) {
    return with(rid, [&](Store& st) -> Result<void> {
        auto data = read_file(st.file);
        // The new data is swapped in only after a good read, so a failure keeps the old content.
        if (!data) return std::move(data).error();
        st.data = std::move(*data);
        return {};
    });
}

Result<void> StoreFiles::save(Rid rid) {
    // The text is taken under the lock and written outside it: the write waits for the disk, and
    // the window's reads and sets of the store must not wait behind it.
    auto taken = with(rid, [](const Store& st) -> Result<std::pair<std::filesystem::path, std::string>> {
        return std::pair{st.file, st.data.dump(2)};
    });
    if (!taken) return std::move(taken).error();
    const auto& [file, text] = *taken;
    std::error_code ec;
    // The name may contain subfolders that do not exist yet; folders already there are not an
    // error.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return Error::format("cannot create {}: {}", file.parent_path().string(), ec.message());
    return schema::write_file_atomic(file, text);
}

namespace {

class Store : public Plugin {
public:
    Store() : Plugin("store") {
        const auto rid = key<StoreFiles::Rid>("rid");
        const auto name = key<std::string>("key");
        commands_.sync("load", [this](const std::string& path) { return files_.load(path); }, key<std::string>("path"));
        commands_.sync("get_store", [this](const std::string& path) {
            auto rid = files_.find(path);
            // Null tells the page that the path is not loaded, which is not a failure.
            return rid ? Json(*rid) : Json(nullptr);
        },
                       key<std::string>("path"));
        commands_.sync("get", [this](StoreFiles::Rid r, const std::string& k) { return files_.get(r, k); }, rid, name);
        commands_.sync("set", [this](StoreFiles::Rid r, const std::string& k, Json v) {
            return files_.set(r, k, std::move(v));
        }, rid, name, key<Json>("value"));
        commands_.sync("delete", [this](StoreFiles::Rid r, const std::string& k) { return files_.erase(r, k); }, rid,
                       name);
        commands_.sync("has", [this](StoreFiles::Rid r, const std::string& k) { return files_.has(r, k); }, rid, name);
        commands_.sync("clear", [this](StoreFiles::Rid r) { return files_.clear(r); }, rid);
        // Does the same as "clear": the store is emptied in memory.
        commands_.sync("reset", [this](StoreFiles::Rid r) { return files_.clear(r); }, rid);
        commands_.sync("keys", [this](StoreFiles::Rid r) { return files_.keys(r); }, rid);
        commands_.sync("values", [this](StoreFiles::Rid r) { return files_.values(r); }, rid);
        commands_.sync("entries", [this](StoreFiles::Rid r) { return files_.entries(r); }, rid);
        commands_.sync("length", [this](StoreFiles::Rid r) { return files_.length(r); }, rid);
        commands_.sync("reload", [this](StoreFiles::Rid r) { return files_.reload(r); }, rid);
        // A save syncs the file and its folder, which under load held the window for half a
        // second; saves still land in the order they were asked for.
        commands_.serial("save", queue_, [this](StoreFiles::Rid r) { return files_.save(r); }, rid);
    }

private:
    StoreFiles files_;
    // Declared after the files, so that it finishes the saves posted to it before they go.
    SerialQueue queue_;
};

}  // namespace

std::unique_ptr<Plugin> make_store() { return std::make_unique<Store>(); }

}  // namespace morvane::desktop::plugins
