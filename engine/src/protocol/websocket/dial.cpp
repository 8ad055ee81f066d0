/*
 * Parses a WebSocket URL into a target, then resolves, connects and, for TLS, handshakes, handing
 * back a connection ready for the upgrade. Failures return as WebSocket errors, and a connection
 * that is not returned is released with its socket.
 */
#include "protocol/websocket/dial.hpp"

#include <openssl/ssl.h>

#include <morvane/engine/protocol/http/client.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/engine/url_reader.hpp>

namespace morvane::engine::protocol::websocket::detail {

namespace {

// The TCP connect and TLS are bounded here; the upgrade by the client's own handshake limit.
constexpr std::chrono::seconds connect_limit{30};

asio::awaitable<EngineResult<tcp::resolver::results_type>> resolve_target(Strand strand, const WsTarget& target) {
    tcp::resolver resolver(strand);
    auto [failed, results] = co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    if (failed) co_return ws_error(fmt::format("connect failed: {}", failed.message()));
    co_return results;
}

}  // namespace

EngineResult<WsTarget> ws_target(std::string_view url) {
    const std::size_t colon = url.find("://");
    // Rejects both "example.com/chat", which has no "://", and "://example.com", whose scheme is
    // empty.
    if (colon == std::string_view::npos || colon == 0) {
        return ws_error(fmt::format("invalid target: {} is not an absolute URL", url));
    }
    const std::string scheme = ascii_lowercase(url.substr(0, colon));
    if (scheme != "ws" && scheme != "wss") {
        return ws_error(fmt::format("connect failed: unsupported URL scheme \"{}\"", scheme));
    }
    auto read = read_url(url);
    if (!read) return ws_error(fmt::format("invalid target: {}", read.error().message));
    WsTarget target;
    target.tls = read->scheme == "wss";
    target.host = read->bare_host();
    target.port = std::to_string(read->effective_port());
    target.host_header = read->authority();
    // A fragment is not sent to the server: "/chat?x=1#top" becomes "/chat?x=1". Without a '#',
    // find gives npos and substr keeps the whole tail.
    target.resource = read->tail.substr(0, read->tail.find('#'));
    return target;
}

asio::awaitable<EngineResult<Dialed>> dial(Strand strand, const WsTarget& target, const std::string& extra_roots_pem) {
    auto endpoints = co_await resolve_target(strand, target);
    if (!endpoints) co_return std::move(endpoints).error();

    if (!target.tls) {
        auto connection = std::make_shared<Connection>(strand);
        auto& lowest = connection->tcp();
        // One deadline covers all the resolved endpoints together, not each attempt.
        lowest.expires_after(connect_limit);
        auto [failed, endpoint] = co_await lowest.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
        if (failed) co_return ws_error(fmt::format("connect failed: {}", failed.message()));
        // The deadline would otherwise stay on the stream and cut off the session's later reads
        // and writes.
        lowest.expires_never();
        co_return connection;
    }

    asio::ssl::context tls(asio::ssl::context::tls_client);
    beast::error_code failed;
    // Set before the connection is built, since a TLS stream takes its verify mode from the
    // context at creation.
    tls.set_verify_mode(asio::ssl::verify_peer);
    const std::string_view builtin = http::builtin_roots_pem();
    tls.add_certificate_authority(asio::buffer(builtin.data(), builtin.size()), failed);
    // Skipped after a failure, because a second call would overwrite the first error.
    if (!failed && !extra_roots_pem.empty()) tls.add_certificate_authority(asio::buffer(extra_roots_pem), failed);
    if (failed) co_return ws_error(fmt::format("connect failed: {}", failed.message()));
    // The stream's SSL object keeps its own reference to the underlying context, so the local one
    // may go when this coroutine ends.
    auto connection = std::make_shared<Connection>(strand, tls);
    TlsStream& secured = *connection->ws.next_layer().next_layer().tls();
    // Must come before the handshake, whose first message carries the server name.
    if (!SSL_set_tlsext_host_name(secured.native_handle(), target.host.c_str())) {
        co_return ws_error("connect failed: the server name could not be set");
    }
    // verify_peer alone checks the chain, so a trusted certificate issued for another host would
    // pass without this callback.
    secured.set_verify_callback(asio::ssl::host_name_verification(target.host));
    auto& lowest = connection->tcp();
    lowest.expires_after(connect_limit);
    std::tie(failed, std::ignore) = co_await lowest.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
    if (failed) co_return ws_error(fmt::format("connect failed: {}", failed.message()));
    // Still under the deadline set before the connect: if that took 10 seconds, 20 are left here.
    std::tie(failed) = co_await secured.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (failed) co_return ws_error(fmt::format("connect failed: {}", failed.message()));
    lowest.expires_never();
    co_return connection;
}

}  // namespace morvane::engine::protocol::websocket::detail
