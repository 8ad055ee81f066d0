/*
 * Opens duplex sessions and carries their events to the page, and decodes the base64 the page
 * sends. open_and_register has the engine open the session, puts it in the registry and starts a
 * detached pump. The pump takes one event at a time through message_of, which makes the payload
 * fit for JSON, and to_json, which gives it the page's shape. A cancellation signal shared by the
 * registry entry and the pump lets the registry stop the forwarding.
 */
#include "commands/duplex/duplex.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <morvane/engine/base64.hpp>
#include <morvane/engine/settled.hpp>

#include "commands/request/prepare.hpp"
#include "lib/page_backlog.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::duplex {

namespace asio = boost::asio;
using engine::protocol::DuplexEvent;
using engine::protocol::DuplexEvents;

// Open, Closed and error events pass through as they are, since DuplexMessage reuses their types.
// Only a message changes: text stays text, and bytes become base64 because a JSON string cannot
// hold arbitrary bytes.
DuplexMessage message_of(const DuplexEvent& event) {
    return std::visit(
        [](const auto& e) -> DuplexMessage {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, DuplexEvent::Open>) {
                return {e};
            } else if constexpr (std::is_same_v<E, DuplexEvent::Message>) {
                if (const auto* text = std::get_if<DuplexEvent::Text>(&e.payload)) return {DuplexMessage::Text{text->text}};
                const auto& bytes = std::get<DuplexEvent::Binary>(e.payload).bytes;
                return {DuplexMessage::Binary{engine::base64(std::string_view(
                    reinterpret_cast<const char*>(bytes.data()), bytes.size()))}};
            } else if constexpr (std::is_same_v<E, DuplexEvent::Closed>) {
                return {e};
            } else {
                return {e};
            }
        },
        event.value);
}

Json to_json(const DuplexMessage& message) {
    return std::visit(
        [](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, DuplexMessage::Open>) {
                Json headers = Json::object();
                for (const auto& [name, value] : m.headers) headers[name] = value;
                return Json{{"type", "open"}, {"status", m.status}, {"headers", std::move(headers)}};
            } else if constexpr (std::is_same_v<M, DuplexMessage::Text>) {
                return Json{{"type", "text"}, {"data", m.data}};
            } else if constexpr (std::is_same_v<M, DuplexMessage::Binary>) {
                return Json{{"type", "binary"}, {"data", m.data}};
            } else if constexpr (std::is_same_v<M, DuplexMessage::Closed>) {
                // Both keys are present in every closed message, as null when the session gave no
                // code or reason.
                Json out{{"type", "closed"}, {"code", nullptr}, {"reason", nullptr}, {"duration_ms", m.duration_ms}};
                if (m.code) out["code"] = *m.code;
                if (m.reason) out["reason"] = *m.reason;
                return out;
            } else {
                return Json{{"type", "error"}, {"message", m.message}};
            }
        },
        message.value);
}

namespace {

// The 6-bit value of a character in the standard alphabet, or -1 for anything else, "=" included.
int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Checks the characters, then the length, the padding and the unused bits, and decodes only when
// all hold. For "TWE=" there are 3 symbols and 1 pad: T=19 and W=22 give 12 bits, whose top 8 are
// 77 ("M"); the 4 left over and E=4 give the next 8, 97 ("a"). Empty input decodes to an empty
// string.
Result<std::string> decode_strict_base64(std::string_view text) {
    // Without any "=" the find gives npos, and the minimum makes the padding start at the end of
    // the text.
    const std::size_t padding_at = std::min(text.find('='), text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool symbol = i < padding_at ? symbol_value(c) >= 0 : c == '=';
        if (!symbol) {
            // A symbol after padding started: the first "=" is the one out of place.
            const std::size_t offset = i >= padding_at ? padding_at : i;
            return Error::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(text[offset]), offset);
        }
    }
    const std::size_t symbols = padding_at;
    const std::size_t pads = text.size() - padding_at;
    // One symbol beyond a full group of four carries 6 bits, too few for a byte, so no padding
    // could complete it.
    if (symbols % 4 == 1) return Error::format("Invalid input length: {}", text.size());
    // The pads must be exactly those that fill the last group: 2 after two symbols, 1 after three,
    // 0 after none. The second test catches a surplus the first lets by, as in "TWFu====", where 4
    // symbols and 4 pads still make a multiple of four.
    if ((symbols + pads) % 4 != 0 || pads != (4 - symbols % 4) % 4) return Error("Invalid padding");
    if (symbols % 4 != 0) {
        const std::size_t last = symbols - 1;
        // Two symbols hold 12 bits for one byte and leave 4 over; three hold 18 for two bytes and
        // leave 2. These must be zero, so that each byte sequence has one spelling: "TR==" is
        // refused because R=17 has its lowest bit set.
        const int unused_bits = symbols % 4 == 2 ? 0x0f : 0x03;
        if (symbol_value(static_cast<unsigned char>(text[last])) & unused_bits) {
            return Error::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(text[last]), last);
        }
    }
    std::string bytes;
    bytes.reserve(symbols * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        // Older bits shift out at the top of the buffer, which does no harm: at most 12 bits are
        // ever pending, and the mask below picks out the byte.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return bytes;
}

namespace {

// Forwards the session's events to the page until the session's queue ends. A message the page
// no longer takes is dropped; the queue is drained all the same. While the page is behind, the
// events wait in the session's bounded queue, which holds the peer back.
asio::awaitable<void> pump(DuplexEvents::Receiver events, Channel on_event,
                           std::shared_ptr<asio::cancellation_signal> stop) {
    (void)stop;  // kept alive while its slot is bound to this task
    while (auto event = co_await events.receive()) {
        on_event.send(to_json(message_of(*event)));
        if (!co_await page_caught_up(on_event)) co_return;
    }
}

}  // namespace

asio::awaitable<Result<std::string>> open_and_register(engine::Engine& engine, DuplexRegistry& registry,
                                                       schema::Request request, schema::Environment env,
                                                       const request::SettingsLayers& layers, Channel on_event,
                                                       std::optional<std::string> workspace_dir,
                                                       std::optional<std::string> project_id) {
    auto documents = request::load_auth_and_routes(workspace_dir);
    engine::SendCtx context;
    // Has to come before the providers and the request are moved away below, as it reads both.
    context.secrets = request::request_secrets(engine, request, layers, documents.providers, workspace_dir, project_id);
    context.providers = std::move(documents.providers);
    if (workspace_dir) context.workspace = *workspace_dir;
    auto opened = co_await engine.open_duplex_with_settings(std::move(request), std::move(env), std::move(context),
                                                            std::move(documents.routes), layers);
    // A session that failed to open leaves no registry entry and no pump behind.
    if (!opened) co_return std::move(opened).error().to_error();

    // Shared because the pump's task stays bound to the signal's slot even after the registry has
    // dropped its entry.
    auto stop = std::make_shared<asio::cancellation_signal>();
    auto slot = stop->slot();
    // Registered before the pump starts, so the session can already be found by its id when its
    // first event is forwarded.
    std::string id = co_await registry.insert(std::move(opened->session), stop);
    asio::co_spawn(co_await asio::this_coro::executor,
                   engine::settled(pump(std::move(opened->events), std::move(on_event), stop)),
                   asio::bind_cancellation_slot(slot, asio::detached));
    co_return id;
}

}  // namespace morvane::desktop::commands::duplex
