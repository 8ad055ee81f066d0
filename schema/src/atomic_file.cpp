#include "morvane/schema/atomic_file.hpp"

#include <cerrno>
#include <cstring>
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

}  // namespace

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
