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

// Another program rewriting the file in place while it is read would give a mix of its old
// and new text, often still valid: the read counts only when size and time stayed as they were.
bool unchanged(const struct stat& before, const struct stat& after) {
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// How often a file that keeps changing is read again before it is refused.
constexpr int changed_file_reads = 3;

}  // namespace

Result<std::string> read_named_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) return Error(std::strerror(errno));
    const auto too_large = [&] { return Error::format("{} is larger than {} bytes", path.string(), max_bytes); };
    char buffer[65536];
    for (int attempt = 0; attempt < changed_file_reads; ++attempt) {
        struct stat info {};
        if (::fstat(file.fd, &info) != 0) return Error(std::strerror(errno));
        if (!S_ISREG(info.st_mode)) return Error::format("{} is not a regular file", path.string());
        if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(info.st_size));
        // The file may grow while it is read; the bound holds for what is read, not what was stat'ed.
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(file.fd, buffer, sizeof buffer, at);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error(std::strerror(errno));
            }
            if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) return too_large();
            bytes.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        // Key and secret files pass through here: no copy stays behind on the stack.
        ::explicit_bzero(buffer, sizeof buffer);
        struct stat after {};
        if (::fstat(file.fd, &after) != 0) return Error(std::strerror(errno));
        if (unchanged(info, after) && bytes.size() == static_cast<std::size_t>(after.st_size)) return bytes;
        ::explicit_bzero(bytes.data(), bytes.size());
    }
    return Error("the file changed while it was read");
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
