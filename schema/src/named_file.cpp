#include "morvane/schema/named_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane::schema {

namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::string> read_named_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) return Error(std::strerror(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return Error(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return Error::format("{} is not a regular file", path.string());
    const auto too_large = [&] { return Error::format("{} is larger than {} bytes", path.string(), max_bytes); };
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    // The file may grow while it is read; the bound holds for what is read, not what was stat'ed.
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) return too_large();
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // Key and secret files pass through here: no copy stays behind on the stack.
    ::explicit_bzero(buffer, sizeof buffer);
    return bytes;
}

Result<std::optional<std::string>> read_named_file_if_present(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return std::optional<std::string>();
    auto bytes = read_named_file(path, max_bytes);
    if (!bytes) return std::move(bytes).error();
    return std::optional<std::string>(std::move(bytes).value());
}

}  // namespace morvane::schema
