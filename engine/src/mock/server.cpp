#include "morvane/engine/mock/server.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "morvane/engine/mock/handle.hpp"
#include "mock/request_head.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::mock {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A body must arrive within this once its head is read.
constexpr std::chrono::seconds body_read_timeout{60};
constexpr std::chrono::seconds write_timeout{30};
constexpr int listen_backlog = 128;

struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;  // on its own strand
};

}  // namespace

struct MockServer::State {
    State(asio::any_io_executor executor, tcp::acceptor acceptor_, std::shared_ptr<Ctx> ctx_)
        : strand(asio::make_strand(executor)),
          acceptor(std::move(acceptor_)),
          finished(strand, asio::steady_timer::time_point::max()),
          ctx(std::move(ctx_)) {}

    asio::strand<asio::any_io_executor> strand;
    // Touched on `strand` only, as are the fields below it.
    tcp::acceptor acceptor;
    asio::steady_timer finished;
    bool loop_done = false;
    bool stopping = false;
    std::vector<std::weak_ptr<Connection>> connections;

    std::shared_ptr<Ctx> ctx;
    tcp::endpoint bound;
    ConnectionLimits limits;
};

namespace {

using StatePtr = std::shared_ptr<MockServer::State>;

bool wants_continue(const http::request_parser<http::empty_body>& parser) {
    const auto expect = parser.get().find(http::field::expect);
    return expect != parser.get().end() && beast::iequals(expect->value(), "100-continue");
}

http::response<http::string_body> to_beast(MockResponse response, unsigned version, bool keep_alive) {
    http::response<http::string_body> message;
    message.version(version);
    message.result(response.status);
    for (auto& [name, value] : response.headers) message.insert(name, value);
    // These statuses carry no body on the wire.
    const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    if (!bodiless) message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    return message;
}

// The body after a head whose gates passed or refused; `keep` goes false when the connection
// cannot be reused because the body was left unread or broke.
asio::awaitable<BodyOutcome> read_body(Connection& connection, beast::flat_buffer& buffer,
                                       http::request_parser<http::empty_body>& head_parser, std::size_t limit,
                                       bool& keep) {
    const auto declared = head_parser.content_length();
    if (declared && *declared > limit) {
        keep = false;
        co_return BodyTooLong{*declared};
    }
    if (wants_continue(head_parser) && !head_parser.is_done()) {
        http::response<http::empty_body> go_on{http::status::continue_, head_parser.get().version()};
        connection.stream.expires_after(write_timeout);
        co_await http::async_write(connection.stream, go_on, asio::use_awaitable);
    }
    http::request_parser<http::string_body> parser(std::move(head_parser));
    parser.body_limit(limit);
    connection.stream.expires_after(body_read_timeout);
    auto [error, read] = co_await http::async_read(connection.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (error == http::error::body_limit) {
        keep = false;
        co_return BodyTooLong{limit + 1};
    }
    if (error) {
        keep = false;
        co_return BodyUnreadable{error.message()};
    }
    co_return BodyBytes{std::move(parser.get().body())};
}

asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::shared_ptr<Ctx> ctx, ConnectionLimits limits) {
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            connection->stream.expires_after(limits.idle);
            auto [idle_error, arrived] = co_await connection->stream.async_read_some(
                buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
            if (idle_error) break;
            buffer.commit(arrived);
        }
        http::request_parser<http::empty_body> head_parser;
        head_parser.body_limit(boost::none);
        connection->stream.expires_after(limits.header_read);
        auto [head_error, head_read] =
            co_await http::async_read_header(connection->stream, buffer, head_parser, asio::as_tuple(asio::use_awaitable));
        (void)head_read;
        if (head_error) break;

        const RequestHead head = head_of(head_parser.get());
        const unsigned version = head_parser.get().version();
        bool keep = head_parser.get().keep_alive();
        const bool head_only = head_parser.get().method() == http::verb::head;
        auto routed = route_request(*ctx, head);
        BodyOutcome body = co_await read_body(*connection, buffer, head_parser, ctx->config.max_body_bytes, keep);
        MockResponse answer = std::holds_alternative<MockResponse>(routed)
                                  ? std::move(std::get<MockResponse>(routed))
                                  : answer_request(*ctx, head, std::get<Routed>(routed), std::move(body));
        // The spec a request fetched is held only until its answer is built.
        routed = MockResponse{};

        auto message = to_beast(std::move(answer), version, keep);
        connection->stream.expires_after(write_timeout);
        beast::error_code write_error;
        if (head_only) {
            http::response_serializer<http::string_body> serializer(message);
            std::tie(write_error, std::ignore) = co_await http::async_write_header(
                connection->stream, serializer, asio::as_tuple(asio::use_awaitable));
        } else {
            std::tie(write_error, std::ignore) =
                co_await http::async_write(connection->stream, message, asio::as_tuple(asio::use_awaitable));
        }
        if (write_error || !keep) break;
    }
    beast::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection->stream.socket().close(ignored);
}

asio::awaitable<void> accept_loop(StatePtr state) {
    asio::steady_timer pause(state->strand);
    while (!state->stopping) {
        auto connection_strand = asio::make_strand(state->strand.get_inner_executor());
        auto [error, socket] = co_await state->acceptor.async_accept(connection_strand, asio::as_tuple(asio::use_awaitable));
        if (state->stopping) break;
        if (error) {
            pause.expires_after(accept_error_pause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        std::erase_if(state->connections, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
        state->connections.push_back(connection);
        asio::co_spawn(connection->stream.get_executor(), serve(connection, state->ctx, state->limits), asio::detached);
    }
    state->loop_done = true;
    state->finished.cancel();
}

// Runs on the state's strand.
asio::awaitable<void> shut_down(StatePtr state) {
    if (!state->stopping) {
        state->stopping = true;
        beast::error_code ignored;
        state->acceptor.close(ignored);
    }
    if (!state->loop_done) co_await state->finished.async_wait(asio::as_tuple(asio::use_awaitable));
    std::vector<std::weak_ptr<Connection>> connections;
    connections.swap(state->connections);
    for (const auto& weak : connections) {
        auto connection = weak.lock();
        if (!connection) continue;
        // Closed on the connection's own strand, so no operation of it runs meanwhile.
        co_await asio::dispatch(connection->stream.get_executor(), asio::use_awaitable);
        beast::error_code ignored;
        connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        connection->stream.socket().close(ignored);
        co_await asio::dispatch(state->strand, asio::use_awaitable);
    }
}

}  // namespace

EngineResult<MockServer> MockServer::start(asio::any_io_executor executor, MockConfig config,
                                           std::shared_ptr<const MockSpecSource> spec, ConnectionLimits limits) {
    const std::string ip = config.ip;
    const std::uint16_t port = config.port;
    const auto bind_failure = [&](const beast::error_code& error) {
        return EngineError(EngineError::Transport{fmt::format("mock server could not bind {}:{}: {}", ip, port, error.message())});
    };
    beast::error_code error;
    const auto address = asio::ip::make_address(ip, error);
    if (error) return bind_failure(error);
    tcp::acceptor acceptor(executor);
    const tcp::endpoint wanted(address, port);
    if (acceptor.open(wanted.protocol(), error); error) return bind_failure(error);
    if (acceptor.set_option(asio::socket_base::reuse_address(true), error); error) return bind_failure(error);
    if (acceptor.bind(wanted, error); error) return bind_failure(error);
    if (acceptor.listen(listen_backlog, error); error) return bind_failure(error);
    const tcp::endpoint bound = acceptor.local_endpoint(error);
    if (error) {
        return EngineError(EngineError::Transport{fmt::format("mock server bound but has no address: {}", error.message())});
    }
    auto stats = std::make_shared<SharedStats>();
    auto ctx = std::make_shared<Ctx>(std::move(config), std::move(spec), stats);
    // The acceptor moves onto the state's strand before anything else can touch it.
    auto state = std::make_shared<State>(executor, tcp::acceptor(std::move(acceptor)), std::move(ctx));
    state->bound = bound;
    state->limits = limits;
    asio::co_spawn(state->strand, accept_loop(state), asio::detached);
    return MockServer(std::move(state));
}

MockServer::MockServer(std::shared_ptr<State> state)
    : state_(std::move(state)), stats_(state_->ctx->stats), bound_port_(state_->bound.port()),
      base_url_(fmt::format("http://{}:{}", state_->bound.address().to_string(), state_->bound.port())) {}
MockServer::MockServer(MockServer&&) noexcept = default;
MockServer& MockServer::operator=(MockServer&& other) noexcept {
    if (this != &other) {
        MockServer dropped(std::move(*this));
        state_ = std::move(other.state_);
        stats_ = std::move(other.stats_);
        bound_port_ = other.bound_port_;
        base_url_ = std::move(other.base_url_);
    }
    return *this;
}

MockServer::~MockServer() {
    if (!state_) return;
    auto strand = state_->strand;
    asio::co_spawn(strand, shut_down(std::move(state_)), asio::detached);
}

asio::awaitable<void> MockServer::stop() {
    if (!state_) co_return;
    StatePtr state = std::move(state_);
    auto strand = state->strand;
    co_await asio::co_spawn(strand, shut_down(std::move(state)), asio::use_awaitable);
}

MockStats MockServer::stats() const { return stats_ ? stats_->snapshot() : MockStats{}; }

std::uint16_t MockServer::port() const { return bound_port_; }

std::string MockServer::base_url() const { return base_url_; }

}  // namespace morvane::engine::mock
