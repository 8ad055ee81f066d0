#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class AppHandle;
}

namespace morvane::desktop::mcp {

using schema::Error;
using schema::Result;

class Bridge;

// How forwarded calls reach the page.
class CallEmitter {
public:
    virtual ~CallEmitter() = default;
    virtual Result<void> emit(const Json& payload) = 0;
    virtual Result<void> emit_expired(const std::string& id) = 0;
};

// The application's events "mcp:call" and "mcp:call-expired". A call goes to the bridge's
// intake window alone: every main window's page answers calls, and two answering one call
// would run its action twice.
class AppEmitter final : public CallEmitter {
public:
    AppEmitter(AppHandle& app, const Bridge& bridge) : app_(app), bridge_(bridge) {}
    Result<void> emit(const Json& payload) override;
    Result<void> emit_expired(const std::string& id) override;

private:
    AppHandle& app_;
    const Bridge& bridge_;
};

// Who made a call: the agent's name and version and its MCP session.
struct CallOrigin {
    std::string client;
    std::optional<std::string> client_version;
    std::optional<std::string> session;
};

// The extra seconds a call may wait beyond the approval timeout: a polling send needs room
// for its polls after the approval.
std::uint64_t extra_wait_seconds(const std::string& kind, const std::string& name, const Json& args);

// Calls forwarded to the page, waiting for its `mcp_reply`. Lives for the whole process, so
// a timeout set before the first start already holds.
class Bridge {
public:
    static constexpr std::chrono::milliseconds default_approval_timeout{120000};

    Bridge();
    ~Bridge();

    std::chrono::milliseconds approval_timeout() const { return std::chrono::milliseconds(timeout_ms_.load()); }
    void set_approval_timeout(std::chrono::milliseconds timeout) { timeout_ms_.store(static_cast<std::uint64_t>(timeout.count())); }

    // The window whose page takes forwarded calls: the last main window to configure the
    // bridge. Empty until one has.
    std::string intake_window() const;
    void set_intake_window(std::string label);

    // The page's value or an error text. Abandoned by its caller (the agent went away), the
    // call leaves the table and the page is told it expired.
    boost::asio::awaitable<Result<Json>> call(CallEmitter& emitter, CallOrigin origin, std::string kind,
                                              std::string name, Json args);
    void reply(const std::string& id, std::optional<Json> result, std::optional<std::string> error);
    void fail_all(const std::string& text);
    std::size_t pending() const;

    struct Slot;

private:
    std::shared_ptr<Slot> take(const std::string& id);

    mutable std::mutex mutex_;  // for single map operations only
    std::map<std::string, std::shared_ptr<Slot>> pending_;
    std::string intake_window_;
    std::atomic<std::uint64_t> timeout_ms_;
};

// The command `mcp_reply`.
Result<void> mcp_reply(Bridge& bridge, const std::string& id, std::optional<Json> result, std::optional<std::string> error);

}  // namespace morvane::desktop::mcp
