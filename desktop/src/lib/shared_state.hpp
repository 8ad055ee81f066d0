#pragma once

#include <chrono>
#include <mutex>

// The nine shared state objects that commands receive by type. The subsystems that own them
// replace these stand-ins with the real objects; start-up registers them in this order.
namespace morvane::desktop {

class Engine {
public:
    // Drops every cached credential; with no auth cache yet there is nothing to drop.
    void clear_auth_cache() {}
};

class TunnelManager {};
class DuplexRegistry {};
class SendRegistry {};
class MockRegistry {};
class ResponseBodyStore {};
class McpState {};

class Bridge {
public:
    static constexpr std::chrono::milliseconds default_approval_timeout{120000};
    std::chrono::milliseconds approval_timeout() const {
        std::lock_guard lock(mutex_);
        return approval_timeout_;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::milliseconds approval_timeout_ = default_approval_timeout;
};

class Published {};

}  // namespace morvane::desktop
