#include "commands/request/streaming.hpp"

#include <optional>
#include <utility>

#include "commands/request/prepare.hpp"
#include "lib/page_backlog.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::request {

namespace asio = boost::asio;
using engine::protocol::StreamEvent;
using engine::protocol::StreamOutcome;

namespace {

StreamMessage message_of(const StreamEvent& event) {
    return std::visit(
        [](const auto& e) -> StreamMessage {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, engine::protocol::StreamOpen>) {
                return {StreamMessage::Open{e.status, e.headers}};
            } else if constexpr (std::is_same_v<E, engine::protocol::StreamChunk>) {
                return {StreamMessage::Chunk{e.data}};
            } else {
                return {StreamMessage::Done{e.duration_ms}};
            }
        },
        event);
}

}  // namespace

Json to_json(const StreamMessage& message) {
    return std::visit(
        [](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, StreamMessage::Open>) {
                Json headers = Json::object();
                for (const auto& [name, value] : m.headers) headers[name] = value;
                return Json{{"type", "open"}, {"status", m.status}, {"headers", std::move(headers)}};
            } else if constexpr (std::is_same_v<M, StreamMessage::Chunk>) {
                return Json{{"type", "chunk"}, {"data", m.data}};
            } else if constexpr (std::is_same_v<M, StreamMessage::Done>) {
                return Json{{"type", "done"}, {"duration_ms", m.duration_ms}};
            } else if constexpr (std::is_same_v<M, StreamMessage::Cancelled>) {
                return Json{{"type", "cancelled"}};
            } else {
                return Json{{"type", "error"}, {"message", m.message}};
            }
        },
        message.value);
}

// On purpose: once the page stops taking messages (its window closed) no one would see the rest of
// the stream, so the exchange is abandoned rather than left running. Intended departures of the
// send road, each pinned by tests: header names matched in any case, SendRegistry generations, the
// stream abandoned once the page is gone, split characters joined across stream frames, empty
// header names refused.
bool StreamDelivery::deliver(const StreamMessage& message) {
    if (!page_gone_ && !channel_.send(to_json(message))) page_gone_ = true;
    return !page_gone_;
}

engine::protocol::EventStreamHandoff StreamDelivery::handoff() {
    engine::protocol::StreamSink sink = [this](const StreamEvent& event) {
        if (std::holds_alternative<engine::protocol::StreamOpen>(event)) opened_ = true;
        return deliver(message_of(event));
    };
    // A server faster than the page waits in its transport, not in the page's queue.
    engine::protocol::StreamRoom room = [this]() -> asio::awaitable<void> { (void)co_await page_caught_up(channel_); };
    return {std::move(sink), std::move(room)};
}

schema::Result<Json> StreamDelivery::finish(const std::optional<schema::Error>& failure) {
    // An abandoned stream ends with the page gone: there is no one to tell.
    if (!failure) return Json(nullptr);
    if (failure->message == cancelled_text) {
        deliver({StreamMessage::Cancelled{}});
        return Json(nullptr);
    }
    deliver({StreamMessage::Error{failure->message}});
    return *failure;
}

asio::awaitable<schema::Result<Json>> send_request_streaming(engine::Engine& engine, SendRegistry& sends,
                                                            SendArgs args, Channel on_event,
                                                            std::optional<std::string> send_id) {
    auto prepared = prepare_send(args);
    if (!prepared) co_return std::move(prepared).error();
    const SettingsLayers layers = args.sendSettings ? std::move(*args.sendSettings) : SettingsLayers{};
    prepared->secrets = request_secrets(engine, prepared->request, layers, prepared->providers,
                                        prepared->workspace_dir, prepared->project_id);

    StreamDelivery delivery(std::move(on_event));
    auto stream = [&]() -> asio::awaitable<schema::Result<StreamOutcome>> {
        // Named, not temporaries of the co_await: GCC 12 can destroy such a temporary twice.
        engine::SendCtx context = prepared->context();
        engine::protocol::EventStreamHandoff handoff = delivery.handoff();
        auto streamed = co_await engine.send_streaming_with_settings(prepared->request, prepared->environment,
                                                                     std::move(context), prepared->routes, layers,
                                                                     std::move(handoff.sink), std::move(handoff.room));
        if (!streamed) co_return std::move(streamed).error().to_error();
        co_return streamed.value();
    };
    auto streaming = stream();
    auto outcome = co_await registered(sends, send_id, std::move(streaming));
    std::optional<schema::Error> failure;
    if (!outcome) failure = std::move(outcome).error();
    co_return delivery.finish(failure);
}

}  // namespace morvane::desktop::commands::request
