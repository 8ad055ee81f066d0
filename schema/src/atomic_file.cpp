#include "morvane/schema/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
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

}  // namespace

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

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    auto fail = [&](int err) { return Error::format("cannot write {}: {}", path.string(), reason(err)); };

    int link_err = 0;
    const std::optional<fs::path> target_or = link_target(path, link_err);
    if (!target_or) return fail(link_err);
    const fs::path& target = *target_or;
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    fs::path temp = target;
    temp += ".tmp-XXXXXX";
    std::string pattern = temp.string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail(errno);

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(pattern.c_str());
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
    return {};
}

}  // namespace morvane::schema
