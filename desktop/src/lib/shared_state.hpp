#pragma once

#include <chrono>
#include <mutex>

#include <morvane/engine/engine.hpp>

#include "commands/duplex/registry.hpp"
#include "commands/mock_registry.hpp"
#include "commands/request/body_store.hpp"
#include "commands/request/registry.hpp"
#include "mcp/mod.hpp"
#include "tunnel/mod.hpp"

// The nine shared state objects that commands receive by type. The subsystems that own them
// replace the stand-ins with the real objects; start-up registers them in this order.
namespace morvane::desktop {

using Engine = engine::Engine;
using commands::duplex::DuplexRegistry;
using commands::mock::MockRegistry;
using commands::request::ResponseBodyStore;
using commands::request::SendRegistry;

using tunnel::TunnelManager;
using mcp::Bridge;
using mcp::McpState;
using mcp::Published;

}  // namespace morvane::desktop
