#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/app_handle.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/result.hpp"
#include "tunnel/transport.hpp"

// The port tunnels of this process: the manager that is the one source of what the page learns
// about them, each tunnel's task that holds its session to the edge, and the forwarding of every
// stream to the local port.
namespace morvane::desktop::tunnel {

namespace asio = boost::asio;

struct TunnelInfo {
    std::string id;
    std::string url;
    std::string label;
    std::uint16_t localPort = 0;
    std::string expiresAt;
};

struct TunnelEntry {
    TunnelInfo info;
    std::string state;
};

struct TunnelError {
    std::string id;
    std::string label;
    std::string error;
};

// Shared between `stop` and the tunnel's task; the task's waits wake when it is cancelled.
class CancellationToken {
public:
    void cancel();
    bool cancelled() const { return state_->cancelled.load(); }
    // Called once on cancellation (or at once when already cancelled), from the cancelling thread.
    void on_cancel(std::function<void()> wake);

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::mutex mutex;
        std::function<void()> wake;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What a tunnel that failed for good leaves to clean up at the cloud.
using Retire = std::function<asio::awaitable<void>(std::string id)>;

// A cheap handle; every copy works on the same map.
class TunnelManager {
public:
    TunnelManager();

    // Registers the tunnel as "connecting", emits a snapshot and starts its task on `executor`.
    Result<void> begin(AppHandle& app, TunnelInfo info, std::string connect_url, std::string token,
                       asio::any_io_executor executor, Retire retire = {});
    // True when the tunnel was registered; its task ends with no further event.
    bool stop(const std::string& id, AppHandle& app);
    std::vector<TunnelEntry> status() const;
    bool port_in_use(std::uint16_t port) const;

    void emit_snapshot(AppHandle& app) const;
    void set_state(AppHandle& app, const std::string& id, const std::string& state) const;
    // True when the tunnel was still registered (then "tunnel-error" went out first).
    bool fail(AppHandle& app, const std::string& id, const std::string& error) const;

private:
    struct ActiveTunnel {
        TunnelInfo info;
        std::string state;
        CancellationToken token;
        TunnelEntry entry() const { return {info, state}; }
    };
    struct Shared {
        mutable std::mutex mutex;
        std::map<std::string, ActiveTunnel> tunnels;
    };
    std::shared_ptr<Shared> shared_;
};

// The pause before the next attempt after a loss: 2 s, doubling to 60 s.
std::chrono::seconds next_backoff(std::chrono::seconds previous);
// An RFC 3339 time as a system time; none when it does not read.
std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view text);

// The inputs of one tunnel's task.
struct RunArgs {
    AppHandle* app = nullptr;
    TunnelManager manager;
    std::string id;
    std::uint16_t local_port = 0;
    std::string connect_url;
    std::string token;
    std::string expires_at;
    CancellationToken cancel;
    Retire retire;
};

asio::awaitable<void> run(RunArgs args, transport::Strand strand);
// Copies between one stream and 127.0.0.1 at the port until both directions end.
asio::awaitable<void> pipe(std::unique_ptr<transport::TunnelStream> stream, std::uint16_t local_port);

inline constexpr std::string_view edge_closed = "the edge closed the connection";
inline constexpr std::string_view tunnel_expired = "the tunnel has expired";

}  // namespace morvane::desktop::tunnel

namespace morvane::schema {
template <>
inline constexpr auto fields_of<desktop::tunnel::TunnelInfo> =
    record("TunnelInfo", field("id", &desktop::tunnel::TunnelInfo::id), field("url", &desktop::tunnel::TunnelInfo::url),
           field("label", &desktop::tunnel::TunnelInfo::label),
           field("localPort", &desktop::tunnel::TunnelInfo::localPort),
           field("expiresAt", &desktop::tunnel::TunnelInfo::expiresAt));
template <>
inline constexpr auto fields_of<desktop::tunnel::TunnelEntry> =
    record("TunnelEntry", field("info", &desktop::tunnel::TunnelEntry::info),
           field("state", &desktop::tunnel::TunnelEntry::state));
template <>
inline constexpr auto fields_of<desktop::tunnel::TunnelError> =
    record("TunnelError", field("id", &desktop::tunnel::TunnelError::id),
           field("label", &desktop::tunnel::TunnelError::label), field("error", &desktop::tunnel::TunnelError::error));
}  // namespace morvane::schema
