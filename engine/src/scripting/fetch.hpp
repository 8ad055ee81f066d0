#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/scripting/script_engine.hpp>
#include <morvane/schema/result.hpp>

namespace morvane::engine::scripting {

// The success answer {status, headers, body}, or the reason of the failure.
boost::asio::awaitable<schema::Result<std::string>> do_fetch(protocol::http::HttpProtocol& client, std::string url,
                                                             std::string options);

// Sends on the engine's shared runtime and hands the answer text (success or {"__error"}) to
// `deliver` on a runtime thread. The returned function stops the fetch; call it at most once.
std::function<void()> host_fetch(ScriptEngine& engine, std::string url, std::string options,
                                 std::function<void(std::string)> deliver);

}  // namespace morvane::engine::scripting
