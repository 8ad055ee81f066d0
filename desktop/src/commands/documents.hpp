#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/record.hpp"

namespace morvane::desktop::commands {

// Whether the file's extension is exactly "yaml" or "yml"; a name that is only an extension
// (".yaml") is not a document.
bool is_yaml_document(const std::filesystem::path& path);

// Whether a listed entry of a folder inside `project` may be read as a project document: a
// symbolic link must stay inside the project. The folder itself is the caller's to check.
bool stays_in_project(const std::filesystem::path& project, const std::filesystem::directory_entry& entry);

// The UTF-8 text of every YAML document directly in the folder; unreadable entries, entries
// and folders that lead outside `project`, and a missing folder give nothing.
std::vector<std::string> read_yaml_documents(const std::filesystem::path& project,
                                             const std::filesystem::path& folder);

// The stamps (schema::stamp_text) of the files directly in `folder`, by file name. A listing
// takes them before it reads the files, so a file changed while it is read shows as changed when
// the page saves over what it listed.
using ListedStamps = std::map<std::string, std::string>;
ListedStamps stamps_in(const std::filesystem::path& folder);
// The stamp listed for `file`, by its file name; "none" when it was not there.
std::string stamp_of(const ListedStamps& stamps, const std::filesystem::path& file);

// What tells one state of a file or folder from the next without reading it: an edit in place
// moves the change time, a rename over it the inode.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// Parsed YAML documents of folders, each kept while its file's stamp holds, so that a send
// reads only what changed. A file edited, replaced, added or removed is read again on the next
// load; one changed within the file system's timestamp granularity is read again every time.
class DocumentCache {
public:
    using Document = std::shared_ptr<const void>;  // null: the text does not read as the record
    using Parse = Document (*)(const std::string& text);

    // Timestamps are as coarse as the file system keeps them (two seconds on FAT): a file changed
    // within `settle` may change again without its stamp moving, so it is not kept yet.
    explicit DocumentCache(std::chrono::nanoseconds settle = std::chrono::seconds(2)) : settle_(settle) {}

    // The documents of the folder in directory order; files that do not read, and files and
    // folders that lead outside `project`, are left out.
    std::vector<Document> load(const std::filesystem::path& project, const std::filesystem::path& folder, Parse parse);

private:
    struct File {
        FileStamp stamp;
        Document document;
        std::uint64_t seen = 0;  // the load that last kept it
    };
    struct Folder {
        FileStamp stamp;
        bool listing_settled = false;
        bool inside = false;  // whether the folder, links followed, is inside its project
        std::vector<std::string> names;  // the YAML documents' file names, in directory order
        std::vector<bool> links;         // for each name, whether it is a symbolic link
        std::map<std::string, File> files;
        std::uint64_t loads = 0;
    };

    bool settled(const FileStamp& stamp, std::int64_t now_ns) const;

    std::chrono::nanoseconds settle_;
    std::mutex mutex_;
    std::map<std::pair<std::string, Parse>, Folder> folders_;
};

DocumentCache& document_cache();

template <class T>
DocumentCache::Document parse_document(const std::string& text) {
    auto document = schema::read_yaml_text<T>(text);
    if (!document) return nullptr;
    return std::make_shared<const T>(std::move(document).value());
}

// Every document of the folder that reads as one T, sorted by name in byte order; a file
// that does not read, or leads outside `project`, is left out without a message.
template <class T>
std::vector<T> load_documents(const std::filesystem::path& project, const std::filesystem::path& folder) {
    std::vector<T> out;
    for (const DocumentCache::Document& document : document_cache().load(project, folder, &parse_document<T>))
        out.push_back(*static_cast<const T*>(document.get()));
    std::stable_sort(out.begin(), out.end(), [](const T& a, const T& b) { return a.name < b.name; });
    return out;
}

}  // namespace morvane::desktop::commands
