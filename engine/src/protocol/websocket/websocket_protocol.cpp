#include <morvane/engine/protocol/websocket/websocket_protocol.hpp>

#include <boost/asio/this_coro.hpp>

#include <morvane/engine/header_check.hpp>

#include "protocol/websocket/dial.hpp"

namespace morvane::engine::protocol::websocket {

namespace detail {

EngineError ws_error(std::string message) { return EngineError(EngineError::WebSocket{std::move(message)}); }

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header(const std::string& name, const std::string& value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); }))
        return false;
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

schema::TextMap kept_headers(const ws::response_type& response) {
    schema::TextMap headers;
    for (const auto& field : response) {
        const std::string_view value(field.value().data(), field.value().size());
        const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
        });
        if (visible) headers[lower(std::string(field.name_string()))] = std::string(value);
    }
    return headers;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

ws::stream_base::decorator request_headers(const schema::TextMap& headers) {
    std::vector<std::pair<std::string, std::string>> copied;
    for (const auto& [name, value] : headers) {
        if (valid_header(name, value)) copied.emplace_back(name, value);
    }
    return ws::stream_base::decorator([copied = std::move(copied)](ws::request_type& request) {
        // In name order, each replacing any of the same name, so the last in order wins.
        for (const auto& [name, value] : copied) request.set(name, value);
    });
}

}  // namespace detail

using namespace detail;

WebsocketProtocol::WebsocketProtocol(std::string extra_roots_pem) : extra_roots_pem_(std::move(extra_roots_pem)) {}

asio::awaitable<EngineResult<DuplexOpened>> WebsocketProtocol::connect(schema::Request request) const {
    const Clock::time_point start = Clock::now();
    if (auto problem = request_header_problem(request)) co_return ws_error(std::move(*problem));
    auto target = ws_target(request.url);
    if (!target) co_return std::move(target).error();
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    auto dialed = co_await dial(strand, *target, extra_roots_pem_);
    if (!dialed) co_return std::move(dialed).error();
    auto connection = std::move(*dialed);
    auto upgraded = co_await upgrade(connection->ws, *target, request.headers);
    if (!upgraded) co_return std::move(upgraded).error();
    co_return start_session(connection, strand, upgraded->first, std::move(upgraded->second), start);
}

}  // namespace morvane::engine::protocol::websocket
