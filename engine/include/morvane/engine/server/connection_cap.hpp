#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

// What every server of the app holds its clients to: a named maximum of open connections and a
// deadline for each request head. Past the maximum a new connection is answered and closed at
// once, so a flood of idle clients never holds descriptors the rest of the app needs.
namespace morvane::engine::server {

// A client that has not sent a whole request head by then is dropped.
inline constexpr std::chrono::seconds head_deadline{10};

class ConnectionCap {
public:
    // Held by one open connection; gives its place back when destroyed.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();
        explicit operator bool() const { return open_ != nullptr; }

    private:
        friend class ConnectionCap;
        explicit Slot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
        std::shared_ptr<std::atomic<std::size_t>> open_;
    };

    explicit ConnectionCap(std::size_t maximum);

    // An empty slot when `maximum` connections are open already. Safe from any thread.
    Slot take();
    std::size_t open() const { return open_->load(); }
    std::size_t maximum() const { return maximum_; }

private:
    std::size_t maximum_;
    std::shared_ptr<std::atomic<std::size_t>> open_;
};

// Answers a connection accepted past the cap with a 503 written without waiting (a client that
// is not reading simply misses it); the caller closes the socket right after. `extra_headers`
// are whole lines, each ending in CRLF.
void refuse_over_cap(int native_socket, std::string_view content_type = "text/plain; charset=utf-8",
                     std::string_view body = "This server has as many connections open as it allows; try again shortly.",
                     std::string_view extra_headers = {});

// The Date header's value for now, "Fri, 18 Dec 2026 06:35:30 GMT"; formatted once a second per thread.
std::string_view http_date();

}  // namespace morvane::engine::server
