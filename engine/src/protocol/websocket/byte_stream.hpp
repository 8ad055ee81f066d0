#pragma once

// The byte stream under a WebSocket: plain TCP or TLS over it, behind one type (byte_stream.cpp).

#include <array>
#include <cstddef>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace morvane::engine::protocol::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Strand = asio::strand<asio::any_io_executor>;

namespace detail {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Either stream behind one type. Beast's WebSocket code then compiles once for both, and the TLS
// layer's once, not once for each of Beast's many buffer and handler types: the TLS instances
// alone took minutes to compile. A read fills the first buffer given, a write gathers up to
// sixteen, as a partial read or write may.
class ByteStream {
public:
    using executor_type = asio::any_io_executor;
    using Done = asio::any_completion_handler<void(beast::error_code, std::size_t)>;

    // Up to sixteen of the buffers a write was given, as one buffer sequence type.
    struct Gathered {
        std::array<asio::const_buffer, 16> buffers;
        std::size_t count = 0;
        const asio::const_buffer* begin() const noexcept { return buffers.data(); }
        const asio::const_buffer* end() const noexcept { return buffers.data() + count; }
    };

    explicit ByteStream(Strand strand);                          // unencrypted
    ByteStream(Strand strand, asio::ssl::context& tls);          // TLS over TCP

    executor_type get_executor() noexcept;
    beast::tcp_stream& tcp() noexcept;  // the connection under either
    TlsStream* tls() noexcept;          // null for an unencrypted stream

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            first = *it;
            if (first.size() > 0) break;
        }
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer into) {
                executor_type on = asio::get_associated_executor(handler, get_executor());
                read_some(into, std::move(on), Done(std::move(handler)));
            },
            token, first);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        Gathered gathered;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && gathered.count < gathered.buffers.size(); ++it) {
            const asio::const_buffer buffer = *it;
            if (buffer.size() > 0) gathered.buffers[gathered.count++] = buffer;
        }
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Gathered& from) {
                executor_type on = asio::get_associated_executor(handler, get_executor());
                write_some(from, std::move(on), Done(std::move(handler)));
            },
            token, gathered);
    }

    void teardown(beast::role_type role, executor_type on, asio::any_completion_handler<void(beast::error_code)> handler);

private:
    // Each completes on `on`, the handler's own executor: the layers below post to a handler's
    // executor, and an erased handler's is not one that can be posted to.
    void read_some(asio::mutable_buffer into, executor_type on, Done handler);
    void write_some(const Gathered& from, executor_type on, Done handler);

    std::variant<PlainStream, TlsStream> stream_;
};

template <class Handler>
void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
    ByteStream::executor_type on = asio::get_associated_executor(handler, stream.get_executor());
    stream.teardown(role, std::move(on), asio::any_completion_handler<void(beast::error_code)>(std::forward<Handler>(handler)));
}

// What Beast calls on a timeout or a failed close: the connection goes.
void beast_close_socket(ByteStream& stream);

}  // namespace detail

}  // namespace morvane::engine::protocol::websocket
