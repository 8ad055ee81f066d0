#include "morvane/schema/atomic_file.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane::schema {
namespace {

namespace fs = std::filesystem;

std::string reason(int err) { return std::strerror(err); }

// Where a write through path lands: the end of its chain of symbolic links, so the link stays
// a link and its target gets the new content. A dangling link names the file to create.
std::optional<fs::path> link_target(const fs::path& path, int& err) {
    fs::path at = path;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own bound on a chain of links
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
        fs::path next = fs::read_symlink(at, ec);
        if (ec) {
            err = ec.value();
            return std::nullopt;
        }
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    err = ELOOP;
    return std::nullopt;
}

// Makes the rename itself durable; a file system that cannot sync folders has nothing to make durable.
int sync_folder(const fs::path& file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return err;
}

// The kernel's own bound on the links one lookup follows.
constexpr int max_link_hops = 40;

// A temporary file is the document's name, this, and as many letters or digits as mkostemp gives.
constexpr std::string_view temp_infix = ".tmp-";
constexpr std::size_t temp_suffix_length = 6;

std::string random_suffix() {
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string suffix;
    for (std::size_t i = 0; i < temp_suffix_length; ++i) suffix += letters[random() % letters.size()];
    return suffix;
}

// Whether `name` is a temporary name this file's writes give `stem`: the stem, the infix and
// as many letters or digits as mkostemp gives.
bool temp_name_of(std::string_view name, std::string_view stem) {
    if (name.size() != stem.size() + temp_infix.size() + temp_suffix_length) return false;
    if (!name.starts_with(stem) || name.substr(stem.size(), temp_infix.size()) != temp_infix) return false;
    return std::all_of(name.end() - static_cast<std::ptrdiff_t>(temp_suffix_length), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool plain_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Temporary files of `target` that a save killed before its rename left behind.
void remove_leftovers(const fs::path& target) {
    const std::string stem = target.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(target.has_parent_path() ? target.parent_path() : fs::path("."), ec), end;
         !ec && it != end; it.increment(ec)) {
        if (temp_name_of(it->path().filename().string(), stem) && plain_file(it->path())) ::unlink(it->path().c_str());
    }
}

}  // namespace

FolderLock::FolderLock(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string temporary_pattern(const std::filesystem::path& target) {
    return target.string() + std::string(temp_infix) + "XXXXXX";
}

void remove_write_leftovers(const std::filesystem::path& folder,
                            const std::function<bool(std::string_view)>& is_target) {
    const FolderLock lock(folder);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::size_t infix = name.rfind(temp_infix);
        if (infix == std::string::npos || infix == 0) continue;
        const std::string_view stem = std::string_view(name).substr(0, infix);
        if (temp_name_of(name, stem) && is_target(stem) && plain_file(it->path())) ::unlink(it->path().c_str());
    }
}

Result<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
    auto fail = [&](int err) { return Error::format("cannot resolve {}: {}", path.string(), reason(err)); };
    std::error_code ec;
    const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, ec);
    if (ec) return fail(ec.value());
    const fs::path relative = absolute.relative_path();
    std::deque<fs::path> parts(relative.begin(), relative.end());
    fs::path done = absolute.root_path();
    bool on_disk = true;  // whether `done` names something that exists
    int hops = 0;
    while (!parts.empty()) {
        const fs::path part = std::move(parts.front());
        parts.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            done = done.parent_path();
            continue;
        }
        fs::path next = done / part;
        struct stat info {};
        const bool exists = on_disk && ::lstat(next.c_str(), &info) == 0;
        if (exists && S_ISLNK(info.st_mode)) {
            if (++hops > max_link_hops) return fail(ELOOP);
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return fail(ec.value());
            if (target.is_absolute()) done = target.root_path();
            const fs::path rest = target.relative_path();
            parts.insert(parts.begin(), rest.begin(), rest.end());
            continue;
        }
        on_disk = exists;
        done = std::move(next);
    }
    return done;
}

Result<void> no_link_on_the_way(const std::filesystem::path& from, const std::filesystem::path& path) {
    fs::path at = from;
    const fs::path below = path.lexically_relative(from);
    auto step = below.begin();
    for (;;) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec)))
            return Error::format("{} is a symbolic link; Morvane does not write through it", at.string());
        while (step != below.end() && (step->empty() || *step == ".")) ++step;
        if (step == below.end()) return {};
        at /= *step++;
    }
}

Result<void> inside_project(const std::filesystem::path& project, const std::filesystem::path& path,
                            std::string_view folder_name) {
    auto folder = resolved_path(project);
    if (!folder) return std::move(folder).error();
    auto target = resolved_path(path);
    if (!target) return std::move(target).error();
    // Whole components: "/srv/ab" is not inside "/srv/a".
    const auto inside = std::mismatch(folder->begin(), folder->end(), target->begin(), target->end());
    if (inside.first == folder->end()) return {};
    return Error::format("{} leads outside {} ({}); Morvane does not follow it", path.string(), folder_name,
                         target->string());
}

FileStamp file_stamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

std::string stamp_text(const FileStamp& stamp) {
    if (!stamp.exists) return "none";
    return std::to_string(stamp.device) + ':' + std::to_string(stamp.inode) + ':' + std::to_string(stamp.size) + ':' +
           std::to_string(stamp.modified.tv_sec) + '.' + std::to_string(stamp.modified.tv_nsec);
}

Result<FileStamp> stamp_of_text(std::string_view text) {
    if (text == "none") return FileStamp{};
    FileStamp stamp;
    stamp.exists = true;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    auto number = [&](auto& out, char after) {
        auto [next, ec] = std::from_chars(at, end, out);
        if (ec != std::errc() || (after != '\0' && (next == end || *next != after))) return false;
        at = after == '\0' ? next : next + 1;
        return true;
    };
    if (number(stamp.device, ':') && number(stamp.inode, ':') && number(stamp.size, ':') &&
        number(stamp.modified.tv_sec, '.') && number(stamp.modified.tv_nsec, '\0') && at == end)
        return stamp;
    return Error::format("{} is not a file stamp", text);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode,
                               const std::optional<FileStamp>& read_as, FileStamp* written_as) {
    auto fail = [&](int err) { return Error::format("cannot write {}: {}", path.string(), reason(err)); };

    int link_err = 0;
    const std::optional<fs::path> target_or = link_target(path, link_err);
    if (!target_or) return fail(link_err);
    const fs::path& target = *target_or;
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Saves of this folder take turns, so the check against `read_as` and the rename are one
    // step, and a named temporary file found here is one a crash left.
    const FolderLock lock(folder);
    remove_leftovers(target);

    // Unnamed until it is complete; a file system without such files gets a named one.
    bool unnamed = true;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    std::string pattern = temporary_pattern(target);
    if (fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno);
        unnamed = false;
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) return fail(errno);
    }
    auto abandon = [&](int err) {
        ::close(fd);
        if (!unnamed) ::unlink(pattern.c_str());
        return fail(err);
    };
    if (::fchmod(fd, mode) != 0) return abandon(errno);
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    // What the file will be once renamed into place: a rename keeps the inode and its times.
    struct stat written {};
    if (written_as && ::fstat(fd, &written) != 0) return abandon(errno);
    if (read_as && file_stamp(target) != *read_as) {
        ::close(fd);
        if (!unnamed) ::unlink(pattern.c_str());
        return Error::format("cannot write {}: the file changed since it was read; open it again and redo the change",
                             path.string());
    }
    if (unnamed) {
        // Named for the rename only: linkat cannot replace a file.
        pattern = target.string() + std::string(temp_infix) + random_suffix();
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, pattern.c_str(), AT_SYMLINK_FOLLOW) != 0) return abandon(errno);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(pattern.c_str());
        return fail(err);
    }
    if (::rename(pattern.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(pattern.c_str());
        return fail(err);
    }
    if (int err = sync_folder(target)) return fail(err);
    if (written_as) *written_as = {true, written.st_dev, written.st_ino, written.st_size, written.st_mtim};
    return {};
}

}  // namespace morvane::schema
