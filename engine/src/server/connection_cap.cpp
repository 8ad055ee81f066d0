#include "morvane/engine/server/connection_cap.hpp"

#include <sys/socket.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

namespace morvane::engine::server {

ConnectionCap::Slot& ConnectionCap::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        Slot dropped(std::move(*this));
        open_ = std::move(other.open_);
    }
    return *this;
}

ConnectionCap::Slot::~Slot() {
    if (open_) open_->fetch_sub(1);
}

ConnectionCap::ConnectionCap(std::size_t maximum)
    : maximum_(maximum), open_(std::make_shared<std::atomic<std::size_t>>(0)) {}

ConnectionCap::Slot ConnectionCap::take() {
    std::size_t current = open_->load();
    do {
        if (current >= maximum_) return Slot();
    } while (!open_->compare_exchange_weak(current, current + 1));
    return Slot(open_);
}

void refuse_over_cap(int native_socket, std::string_view content_type, std::string_view body,
                     std::string_view extra_headers) {
    const std::string answer = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nDate: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nRetry-After: 1\r\n"
        "{}Connection: close\r\n\r\n{}",
        http_date(), content_type, body.size(), extra_headers, body);
    (void)!::send(native_socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::string_view http_date() {
    thread_local std::time_t formatted_at = -1;
    thread_local std::array<char, 40> text{};
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != formatted_at) {
        std::tm parts{};
        gmtime_r(&now, &parts);
        length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
        formatted_at = now;
    }
    return {text.data(), length};
}

}  // namespace morvane::engine::server
