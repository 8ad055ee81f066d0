#include "morvane/schema/document_save.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace morvane::schema {

Error cannot_save_over(const std::filesystem::path& path, std::string_view reason) {
    return Error::format("cannot save over {}: {}; fix or move the file first", path.string(), reason);
}

Result<std::optional<std::string>> replaced_text(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return cannot_save_over(path, std::strerror(errno));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return cannot_save_over(path, std::strerror(err));
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

Result<void> refuse_other_name(const std::filesystem::path& file, std::string_view noun, std::string_view other,
                               std::string_view name) {
    if (other == name) return {};
    return Error::format("the file {} already holds the {} \"{}\"; choose another name", file.filename().string(), noun,
                         other);
}

}  // namespace morvane::schema
