#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/scripting/sandbox.hpp>
#include <morvane/engine/scripting/script_engine.hpp>
#include <morvane/engine/transport/bounded_http.hpp>
#include <morvane/schema/result.hpp>

namespace morvane::engine::scripting {

// The success answer, or the reason of the failure.
boost::asio::awaitable<schema::Result<FetchAnswer>> do_fetch(transport::BoundedHttp& client, transport::Limits limits,
                                                             std::string url, std::string options);

// Sends on the engine's shared runtime and hands the answer (success or {"__error"}) to
// `deliver` on a runtime thread. The returned function stops the fetch; call it at most once.
std::function<void()> host_fetch(ScriptEngine& engine, std::string url, std::string options,
                                 std::function<void(FetchAnswer)> deliver);

}  // namespace morvane::engine::scripting
