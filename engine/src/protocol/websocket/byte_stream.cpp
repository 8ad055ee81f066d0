/*
 * Forwards reads, writes, teardown and close to whichever stream the variant holds, chosen once by
 * the constructor. Handlers arrive type-erased and are bound to the executor passed beside them
 * before they reach Asio or Beast.
 */
#include "protocol/websocket/byte_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace morvane::engine::protocol::websocket::detail {

ByteStream::ByteStream(Strand strand) : stream_(std::in_place_type<PlainStream>, std::move(strand)) {}

ByteStream::ByteStream(Strand strand, asio::ssl::context& tls)
    : stream_(std::in_place_type<TlsStream>, std::move(strand), tls) {}

// The explicit return type turns either stream's executor into the one erased type, as std::visit
// needs the same result from both branches.
ByteStream::executor_type ByteStream::get_executor() noexcept {
    return std::visit([](auto& stream) -> executor_type { return stream.get_executor(); }, stream_);
}

beast::tcp_stream& ByteStream::tcp() noexcept {
    if (auto* plain = std::get_if<PlainStream>(&stream_)) return *plain;
    return std::get<TlsStream>(stream_).next_layer();
}

TlsStream* ByteStream::tls() noexcept { return std::get_if<TlsStream>(&stream_); }

void ByteStream::read_some(asio::mutable_buffer into, executor_type on, Done handler) {
    auto bound = asio::bind_executor(std::move(on), std::move(handler));
    // Moving the handler inside the lambda is sound because visit runs it for the one stream held.
    std::visit([&](auto& stream) { stream.async_read_some(into, std::move(bound)); }, stream_);
}

void ByteStream::write_some(const Gathered& from, executor_type on, Done handler) {
    auto bound = asio::bind_executor(std::move(on), std::move(handler));
    std::visit([&](auto& stream) { stream.async_write_some(from, std::move(bound)); }, stream_);
}

// The overload of async_teardown follows the stream's type, so a TLS stream gets its TLS shutdown
// and a plain one the TCP teardown.
void ByteStream::teardown(beast::role_type role, executor_type on,
                          asio::any_completion_handler<void(beast::error_code)> handler) {
    using beast::websocket::async_teardown;
    auto bound = asio::bind_executor(std::move(on), std::move(handler));
    std::visit([&](auto& stream) { async_teardown(role, stream, std::move(bound)); }, stream_);
}

// Closes the TCP socket under either stream at once, with no TLS shutdown; operations still
// pending on it complete with an error.
void beast_close_socket(ByteStream& stream) { stream.tcp().close(); }

}  // namespace morvane::engine::protocol::websocket::detail
