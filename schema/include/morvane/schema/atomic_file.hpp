#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "morvane/schema/result.hpp"

namespace morvane::schema {

// What a file was when a save read it, to tell whether someone wrote it since.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    friend bool operator==(const FileStamp& a, const FileStamp& b) {
        return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    }
};

// The stamp of the file `path` opens, symbolic links followed; `exists` false when nothing is there.
FileStamp file_stamp(const std::filesystem::path& path);

// A stamp as text, for the page to keep with what it shows and hand back with its save: "none"
// for no file, else "{device}:{inode}:{size}:{seconds}.{nanoseconds}".
std::string stamp_text(const FileStamp& stamp);
// Reads what stamp_text wrote; anything else is "{text} is not a file stamp".
Result<FileStamp> stamp_of_text(std::string_view text);

// Writes to a temporary file beside the target, flushes it to disk, renames it over the target
// and syncs the folder, so a reader sees the old content or the new, never a mix; the temporary
// file has no name until the rename, so a crash leaves nothing behind. A symbolic link is written
// through to the file it names; an existing file keeps its mode, and `mode` is that of a new one.
// With `read_as`, a file whose stamp differs from it by the time of the rename (another program
// or window saved it) is left as it is. `written_as`, when given, takes the stamp of what was
// written. Fails with "cannot write {path}: {reason}".
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               mode_t mode = 0644, const std::optional<FileStamp>& read_as = std::nullopt,
                               FileStamp* written_as = nullptr);

// An exclusive lock on a folder for as long as it lives (none where the file system has no such
// locks). A write's temporary file has a name only while its writer holds its folder's lock, so
// one found by a holder is what a killed write left.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// The mkostemp pattern of a named temporary file beside `target`: "{target}.tmp-XXXXXX".
std::string temporary_pattern(const std::filesystem::path& target);

// Removes, under the folder's lock, the temporary files that writes killed before their rename
// left in `folder`: plain files named "{name}.tmp-" and six letters or digits, for each name
// `is_target` takes as one of the caller's own files. Nothing else is touched.
void remove_write_leftovers(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_target);

// For a write outside any project whose place a planted link could move (the user's home, a
// picked path): refuses when `from` or anything below it on the way to `path`, `path` included,
// is a symbolic link, with "{link} is a symbolic link; Morvane does not write through it".
Result<void> no_link_on_the_way(const std::filesystem::path& from, const std::filesystem::path& path);

// What opening `path` reaches: absolute, every symbolic link on the way followed (a dangling
// one to the file it would create), and what does not exist yet taken as written.
Result<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// Refuses a document whose path, links included, leaves the folder `project`: "{path} leads
// outside the project folder ({target}); Morvane does not follow it", `folder_name` in place of
// "the project folder". A link that stays inside is fine, and reads and writes go through it.
Result<void> inside_project(const std::filesystem::path& project, const std::filesystem::path& path,
                            std::string_view folder_name = "the project folder");

}  // namespace morvane::schema
