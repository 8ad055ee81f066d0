#include "morvane/engine/server/connection_cap.hpp"

#include <sys/socket.h>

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

void refuse_over_cap(int native_socket, std::string_view content_type, std::string_view body) {
    const std::string answer = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: {}\r\nContent-Length: {}\r\nRetry-After: 1\r\n"
        "Connection: close\r\n\r\n{}",
        content_type, body.size(), body);
    (void)!::send(native_socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace morvane::engine::server
