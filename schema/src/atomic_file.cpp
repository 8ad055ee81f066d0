#include "morvane/schema/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane::schema {
namespace {

std::string reason(int err) { return std::strerror(err); }

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    auto fail = [&](int err) { return Error::format("cannot write {}: {}", path.string(), reason(err)); };

    std::filesystem::path temp = path;
    temp += ".tmp-XXXXXX";
    std::string pattern = temp.string();
    int fd = ::mkstemp(pattern.data());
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
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(pattern.c_str());
        return fail(err);
    }
    return {};
}

}  // namespace morvane::schema
