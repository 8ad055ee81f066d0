#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

// What every server of the app holds its clients to: a named maximum of open connections and a
// deadline for each request head. At the maximum a newcomer takes the place of a connection that
// only waits (the longest idle between requests, else the oldest still sending its first head),
// so a flood of idle or slow clients never keeps a well-behaved one out; only when every place is
// busy with a request is the newcomer answered and closed at once.
namespace morvane::engine::server {

// A client that has not sent a whole request head by then is dropped.
inline constexpr std::chrono::seconds head_deadline{10};
// How long a kept-alive connection may wait for its next request while every place is taken.
inline constexpr std::chrono::seconds idle_when_full{1};

class ConnectionCap {
    struct Place;
    struct Table;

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
        explicit operator bool() const { return table_ != nullptr; }

        // What the connection does now, which decides whether a newcomer may take its place. A
        // slot starts out waiting for its first head.
        void idle();  // kept alive, waiting for its next request
        void busy();  // between a complete head and the end of its answer
        // Every place of its cap is taken.
        bool full() const;

    private:
        friend class ConnectionCap;
        Slot(std::shared_ptr<Table> table, Place* place) : table_(std::move(table)), place_(place) {}
        std::shared_ptr<Table> table_;
        Place* place_ = nullptr;
    };

    explicit ConnectionCap(std::size_t maximum);

    // A place for a new connection, made by handing `close` of a waiting connection when all are
    // taken; empty when every connection is busy. `close` is called at most once, from the taking
    // thread, and must only ask the connection's own executor to close it; a slot taken without
    // one is never given up. Safe from any thread.
    Slot take(std::function<void()> close = {});
    std::size_t open() const;
    std::size_t maximum() const { return maximum_; }

private:
    std::size_t maximum_;
    std::shared_ptr<Table> table_;
};

// A `close` for `take` of a connection whose `stream` is set in `made_room` once it is made: the
// socket is closed by a handler on the stream's own executor, so no operation of it runs meanwhile.
template <class Connection>
std::function<void()> close_on_own_executor(std::shared_ptr<std::weak_ptr<Connection>> made_room) {
    return [made_room = std::move(made_room)] {
        auto connection = made_room->lock();
        if (!connection) return;
        boost::asio::post(connection->stream.get_executor(), [connection] {
            boost::system::error_code ignored;
            connection->stream.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
            connection->stream.socket().close(ignored);
        });
    };
}

// Answers a connection accepted past the cap with a 503 written without waiting (a client that
// is not reading simply misses it); the caller closes the socket right after. `extra_headers`
// are whole lines, each ending in CRLF.
void refuse_over_cap(int native_socket, std::string_view content_type = "text/plain; charset=utf-8",
                     std::string_view body = "This server has as many connections open as it allows; try again shortly.",
                     std::string_view extra_headers = {});

// The Date header's value for now, "Fri, 18 Dec 2026 06:35:30 GMT"; formatted once a second per thread.
std::string_view http_date();

}  // namespace morvane::engine::server
