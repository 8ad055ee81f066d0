/*
 * Drives a coroutine on an io_context from the calling thread and hands back its result as an
 * optional, which stays empty when the coroutine ends by an exception.
 */
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <morvane/engine/protocol/http/http_protocol.hpp>

#include "support/store.hpp"

namespace morvane::engine::testing {

using SendResult = EngineResult<protocol::EngineResponse>;

// Runs one send on `io` to its end, its result into `out`; a given signal can cancel it.
template <class T>
void run_send(boost::asio::io_context& io, boost::asio::awaitable<T> send, std::optional<T>& out,
              boost::asio::cancellation_signal* signal = nullptr) {
    if (signal) {
        // The detached handler carries the slot into the coroutine. The call blocks below, so
        // whatever emits the signal has to be arranged beforehand.
        boost::asio::co_spawn(io, store(std::move(send), out),
                              boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::detached));
    } else {
        boost::asio::co_spawn(io, store(std::move(send), out), boost::asio::detached);
    }
    // Returns when io has no work left, which includes work queued by others.
    io.run();
    // Without this, io stays stopped and the next run() would return at once.
    io.restart();
}

inline std::optional<SendResult> run_send(boost::asio::io_context& io, boost::asio::awaitable<SendResult> send,
                                          boost::asio::cancellation_signal* signal = nullptr) {
    std::optional<SendResult> out;
    run_send(io, std::move(send), out, signal);
    return out;
}

}  // namespace morvane::engine::testing
