/*
 * Runs a loopback TCP server whose behaviour on each connection is a script, so tests can meet
 * peers that stall, trickle or hang up. An acceptor thread gives every connection it serves a
 * thread of its own, where the script reads requests and writes raw bytes through a
 * HostileConnection. These threads share one state object, which also counts requests by method.
 * Destruction wakes the blocked threads and joins them before that state is freed.
 */
#include "support/hostile_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <strings.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace morvane::engine::testing {

// Script, listener and origin are set before the acceptor starts and only read afterwards. The
// mutex guards the connection threads, descriptors and counts while threads run. The one script
// object is called from several connection threads at once, so whatever it captures must stand
// concurrent use.
struct HostileServerState {
    using Script = HostileServer::Script;
    Script script;
    int listener = -1;
    std::string origin;
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::condition_variable stopped;
    std::vector<std::thread> connections;
    std::vector<int> open_fds;
    std::map<std::string, std::size_t, std::less<>> by_method;
};


std::optional<std::string> HostileConnection::read_request() {
    // Gives the full size of the first request in `pending_`, or nullopt while part of it is still
    // to come. "POST /a HTTP/1.1" with "Content-Length: 5" and body "hello" has its head end at 16
    // + 2 + 17 = 35, so the size is 35 + 4 + 5 = 44. A head without Content-Length counts as
    // having no body.
    auto complete = [&]() -> std::optional<std::size_t> {
        const std::size_t head_end = pending_.find("\r\n\r\n");
        if (head_end == std::string::npos) return std::nullopt;
        std::size_t length = 0;
        const std::string head = pending_.substr(0, head_end);
        for (std::size_t at = 0; at < head.size();) {
            // The last head line has no line break after it, so find() gives npos and min() cuts
            // it at the end of the head.
            const std::size_t end = std::min(head.find("\r\n", at), head.size());
            const std::string line = head.substr(at, end - at);
            if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0)
                length = std::stoul(line.substr(15));
            at = end + 2;
        }
        if (pending_.size() < head_end + 4 + length) return std::nullopt;
        return head_end + 4 + length;
    };
    char buffer[65536];
    for (;;) {
        if (auto size = complete()) {
            std::string request = pending_.substr(0, *size);
            // Bytes beyond this request stay for the next call, so requests that arrive together
            // are still returned one by one.
            pending_.erase(0, *size);
            std::lock_guard lock(server_.mutex);
            ++server_.by_method[request.substr(0, request.find(' '))];
            return request;
        }
        // Blocks until data comes. The peer closing, or the destructor shutting the socket down,
        // ends the wait and makes read_request() return nullopt.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// send() may take only part of the bytes, so the rest is sent again. MSG_NOSIGNAL turns a vanished
// peer into a false result instead of a SIGPIPE that would end the process.
bool HostileConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// True means the full time passed, false that the server is stopping, so scripts can use it as a
// loop condition. The predicate keeps a spurious wake-up from ending the wait early.
bool HostileConnection::pause(int milliseconds) {
    std::unique_lock lock(server_.mutex);
    return !server_.stopped.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                     [this] { return server_.stopping.load(); });
}

HostileServer::HostileServer(Script script) : impl_(std::make_unique<HostileServerState>()) {
    impl_->script = std::move(script);
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which makes the kernel pick a free one; getsockname() then reads it back
    // for the origin.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 64) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the hostile server could not listen");
    impl_->origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    impl_->acceptor = std::thread([impl = impl_.get()] {
        for (;;) {
            pollfd waiting{impl->listener, POLLIN, 0};
            // The timeout lets the loop notice `stopping` within about 50 ms, even if no client
            // connects.
            if (::poll(&waiting, 1, 50) < 0 || impl->stopping) return;
            if (!(waiting.revents & POLLIN)) continue;
            const int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Held until both the descriptor and its thread are recorded, so the destructor cannot
            // see one without the other.
            std::lock_guard lock(impl->mutex);
            // Stopping shuts down the connections it knows of; one accepted after that is not served.
            if (impl->stopping) {
                ::close(fd);
                return;
            }
            impl->open_fds.push_back(fd);
            impl->connections.emplace_back([impl, fd] {
                HostileConnection connection(fd, *impl);
                impl->script(connection);
                ::shutdown(fd, SHUT_RDWR);
            });
        }
    });
}

// The lock is released before the joins because connection threads take it in read_request() and
// pause(). Setting the flag under it keeps a thread about to wait in pause() from missing the
// notification. The acceptor is joined first, as it alone adds connections, so the lists are then
// stable without the lock. Descriptors are closed last: closed earlier, their numbers could be
// reused while still in use here.
HostileServer::~HostileServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->stopped.notify_all();
    impl_->acceptor.join();
    for (std::thread& connection : impl_->connections) connection.join();
    for (int fd : impl_->open_fds) ::close(fd);
    ::close(impl_->listener);
}

const std::string& HostileServer::origin() const { return impl_->origin; }

// Counts requests that arrived in full, answered or not; a method not seen gives 0.
std::size_t HostileServer::requests(std::string_view method) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->by_method.find(method);
    return found == impl_->by_method.end() ? 0 : found->second;
}

// Holds the connection open in silence after the first request, until the server stops.
HostileServer::Script HostileServer::never_answers() {
    return [](HostileConnection& connection) {
        if (connection.read_request()) while (connection.pause(1000)) {}
    };
}

HostileServer::Script HostileServer::one_delta_then_pings(std::string delta_frame, std::string ping_frame, int ping_ms) {
    return [delta_frame, ping_frame, ping_ms](HostileConnection& connection) {
        if (!connection.read_request()) return;
        // No Content-Length is sent, so the body lasts until the connection closes and the client
        // cannot tell that no further delta will follow.
        if (!connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n") ||
            !connection.write(delta_frame))
            return;
        while (connection.pause(ping_ms) && connection.write(ping_frame)) {}
    };
}

HostileServer::Script HostileServer::drops_all_but_get() {
    return [](HostileConnection& connection) {
        while (auto request = connection.read_request()) {
            // Returning makes the connection thread shut the socket down with no reply. The
            // request has already been counted by read_request(), so requests() still reports it.
            if (!request->starts_with("GET ")) return;
            if (!connection.write("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")) return;
        }
    };
}

}  // namespace morvane::engine::testing
