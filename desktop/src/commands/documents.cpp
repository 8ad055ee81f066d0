#include "commands/documents.hpp"

#include <sys/stat.h>

#include <ctime>

#include "commands/workspace_files.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/named_file.hpp"

namespace morvane::desktop::commands {

namespace fs = std::filesystem;

namespace {

// Folders kept at most; past it the cache starts over, as after many projects were opened.
constexpr std::size_t max_cached_folders = 64;

std::int64_t ns_of(const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return ns_of(now);
}

struct Stat {
    FileStamp stamp;
    mode_t mode = 0;
};

std::optional<Stat> stat_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    Stat out;
    out.stamp = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                 static_cast<std::int64_t>(info.st_size), ns_of(info.st_mtim), ns_of(info.st_ctim)};
    out.mode = info.st_mode;
    return out;
}

// The YAML documents' names in directory order, as far as the listing got; false when it broke off.
bool list_yaml_names(const fs::path& folder, std::vector<std::string>& names, std::vector<bool>& links) {
    names.clear();
    links.clear();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (!is_yaml_document(it->path())) continue;
        names.push_back(it->path().filename().string());
        std::error_code kind_ec;
        links.push_back(it->is_symlink(kind_ec));
    }
    return true;
}

}  // namespace

bool is_yaml_document(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto extension = file_extension(name);
    return extension && (*extension == "yaml" || *extension == "yml");
}

bool stays_in_project(const fs::path& project, const fs::directory_entry& entry) {
    std::error_code ec;
    // A plain entry is where its folder is; only a link can lead elsewhere.
    return !entry.is_symlink(ec) || schema::inside_project(project, entry.path());
}

std::vector<std::string> read_yaml_documents(const fs::path& project, const fs::path& folder) {
    std::vector<std::string> texts;
    if (!schema::inside_project(project, folder)) return texts;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return texts;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (!is_yaml_document(path) || !it->is_regular_file(ec) || !stays_in_project(project, *it)) continue;
        auto text = schema::read_named_file(path, schema::max_document_file_bytes);
        if (text && engine::is_valid_utf8(*text)) texts.push_back(std::move(*text));
    }
    return texts;
}

ListedStamps stamps_in(const fs::path& folder) {
    ListedStamps stamps;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return stamps;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_yaml_document(it->path()))
            stamps.emplace(it->path().filename().string(), schema::stamp_text(schema::file_stamp(it->path())));
    }
    return stamps;
}

std::string stamp_of(const ListedStamps& stamps, const fs::path& file) {
    auto it = stamps.find(file.filename().string());
    return it == stamps.end() ? schema::stamp_text({}) : it->second;
}

bool DocumentCache::settled(const FileStamp& stamp, std::int64_t now) const {
    return std::max(stamp.modified_ns, stamp.changed_ns) < now - settle_.count();
}

std::vector<DocumentCache::Document> DocumentCache::load(const fs::path& project, const fs::path& folder,
                                                         Parse parse) {
    std::vector<Document> out;
    const std::int64_t now = now_ns();
    const auto key = std::make_pair(folder.string(), parse);
    std::lock_guard lock(mutex_);
    // Stamped before listing or reading: a change made meanwhile moves the stamp past the one kept.
    const auto folder_stat = stat_of(folder);
    if (!folder_stat || !S_ISDIR(folder_stat->mode)) {
        folders_.erase(key);
        return out;
    }
    if (folders_.size() >= max_cached_folders && !folders_.contains(key)) folders_.clear();
    Folder& cached = folders_[key];
    if (!cached.listing_settled || cached.stamp != folder_stat->stamp) {
        const bool complete = list_yaml_names(folder, cached.names, cached.links);
        // A folder that became another, through a link, has another stamp and is checked again.
        cached.inside = bool(schema::inside_project(project, folder));
        cached.stamp = folder_stat->stamp;
        cached.listing_settled = complete && settled(folder_stat->stamp, now);
    }
    if (!cached.inside) return out;
    // Entries are updated in place, and those this load did not keep are dropped at its end: a
    // send from an unchanged project allocates nothing here.
    const std::uint64_t load = ++cached.loads;
    for (std::size_t i = 0; i < cached.names.size(); ++i) {
        const std::string& name = cached.names[i];
        const fs::path path = folder / name;
        // Where a link leads can change while the folder stays as it was.
        if (cached.links[i] && !schema::inside_project(project, path)) continue;
        const auto file = stat_of(path);
        if (!file || !S_ISREG(file->mode)) continue;
        auto it = cached.files.find(name);
        if (it == cached.files.end() || it->second.stamp != file->stamp) {
            auto text = read_text_file(path);
            // A file that cannot be opened now may open later with the same stamp: never kept.
            if (!text) continue;
            Document document = parse(*text);
            if (!settled(file->stamp, now)) {
                if (document) out.push_back(std::move(document));
                continue;
            }
            if (it == cached.files.end()) it = cached.files.emplace(name, File{}).first;
            it->second.stamp = file->stamp;
            it->second.document = std::move(document);
        }
        it->second.seen = load;
        if (it->second.document) out.push_back(it->second.document);
    }
    std::erase_if(cached.files, [load](const auto& entry) { return entry.second.seen != load; });
    return out;
}

DocumentCache& document_cache() {
    static DocumentCache cache;
    return cache;
}

}  // namespace morvane::desktop::commands
