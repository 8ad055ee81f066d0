#pragma once

#include <chrono>
#include <mutex>

#include <morvane/engine/engine.hpp>

#include "commands/duplex/registry.hpp"
#include "commands/mock_registry.hpp"
#include "commands/request/body_store.hpp"
#include "commands/request/registry.hpp"

// The nine shared state objects that commands receive by type. The subsystems that own them
// replace the stand-ins with the real objects; start-up registers them in this order.
namespace morvane::desktop {

using Engine = engine::Engine;
using commands::duplex::DuplexRegistry;
using commands::mock::MockRegistry;
using commands::request::ResponseBodyStore;
using commands::request::SendRegistry;

class TunnelManager {};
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
