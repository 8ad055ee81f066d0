#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

using DuplexEvents = Queue<DuplexEvent>;

// How much of a session's events wait unread before its tasks stop reading from the peer, whose
// transport then holds it back. Events that end a session are never held back.
inline constexpr QueueLimits duplex_event_limits{1024, 8u << 20};

// An event's share of the limit: its payload, and a little for the record itself.
inline std::size_t event_weight(const DuplexEvent& event) {
    std::size_t size = 64;
    if (const auto* message = std::get_if<DuplexEvent::Message>(&event.value)) {
        if (const auto* text = std::get_if<DuplexEvent::Text>(&message->payload)) size += text->text.size();
        else size += std::get<DuplexEvent::Binary>(message->payload).bytes.size();
    }
    return size;
}

inline std::pair<DuplexEvents::Sender, DuplexEvents::Receiver> make_duplex_events() {
    return DuplexEvents::make(duplex_event_limits, &event_weight);
}

// The messages that a closing client no longer reads; the opening and the end stay.
inline bool is_message(const DuplexEvent& event) { return std::holds_alternative<DuplexEvent::Message>(event.value); }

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
    // Also throws away the messages that wait unread when the reader has fallen behind: a
    // closing client no longer wants a flood's backlog.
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
