#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::engine::testing {

struct HostileServerState;

// One connection of a HostileServer, as its script sees it.
class HostileConnection {
public:
    HostileConnection(int fd, HostileServerState& server) : fd_(fd), server_(server) {}
    // The next request's head and (Content-Length) body; none once the client closed.
    std::optional<std::string> read_request();
    bool write(std::string_view bytes);
    // Waits, returning early (false) when the server stops.
    bool pause(int milliseconds);

private:
    int fd_;
    HostileServerState& server_;
    std::string pending_;
};

// A loopback server whose every connection runs `script` on a thread of its own, for replies no
// well-behaved server sends: silence, endless pings, a connection dropped under a request. It
// counts the requests it read by method.
class HostileServer {
public:
    using Script = std::function<void(HostileConnection&)>;
    explicit HostileServer(Script script);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    const std::string& origin() const;
    std::string url(std::string_view path) const { return origin() + std::string(path); }
    std::size_t requests(std::string_view method) const;

    // Scripts for the common cases.
    static Script never_answers();
    // A 200 event stream: one content event, then a ping every `ping_ms`, for ever.
    static Script one_delta_then_pings(std::string delta_frame, std::string ping_frame, int ping_ms);
    // GET answers "ok" and keeps the connection; any other method's request is read whole and
    // its connection closed unanswered.
    static Script drops_all_but_get();

private:
    std::unique_ptr<HostileServerState> impl_;
};

}  // namespace morvane::engine::testing
