#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/mod/channel.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::protocol {

// What a streaming session reports: one Open, any number of Messages, then at most one Closed
// or Error.
struct DuplexEvent {
    struct Open {
        std::uint16_t status = 0;
        schema::TextMap headers;
    };
    struct Text {
        std::string text;
    };
    struct Binary {
        std::vector<std::uint8_t> bytes;
    };
    struct Message {
        std::variant<Text, Binary> payload;
    };
    // Code and reason come together, when the peer said why it closed.
    struct Closed {
        std::optional<std::uint16_t> code;
        std::optional<std::string> reason;
        std::uint64_t duration_ms = 0;
    };
    struct Error {
        std::string message;
    };

    std::variant<Open, Message, Closed, Error> value;
};

using DuplexEvents = Unbounded<DuplexEvent>;

// The success of a session operation, which has nothing to give.
struct Done {};
using DuplexResult = EngineResult<Done>;

// A long-lived two-way exchange with a server. Operations only queue work for the session's
// own tasks, so none waits for the network; the owner serialises calls.
class DuplexSession {
public:
    virtual ~DuplexSession() = default;
    virtual boost::asio::awaitable<DuplexResult> send_text(std::string text) = 0;
    virtual boost::asio::awaitable<DuplexResult> send_binary(std::vector<std::uint8_t> bytes) = 0;
    // The client sends nothing more while replies may still come.
    virtual boost::asio::awaitable<DuplexResult> close_send() { co_return Done{}; }
    virtual boost::asio::awaitable<DuplexResult> close() = 0;
    // Ends the session's tasks and its connection now, whatever the server does: for an owner
    // that goes away.
    virtual void stop() = 0;
};

// An open session and the receiving end of its events.
struct DuplexOpened {
    std::unique_ptr<DuplexSession> session;
    DuplexEvents::Receiver events;
};

}  // namespace morvane::engine::protocol
