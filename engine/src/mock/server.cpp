#include "morvane/engine/mock/server.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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
// After a refusal the rest of what the client sent is read and dropped for a moment, so the
// close does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds linger_timeout{2};
constexpr std::size_t linger_bytes = 1024 * 1024;
constexpr int listen_backlog = 128;

using Clock = std::chrono::steady_clock;

// Each phase of a connection (a head, a body, a write, the linger after a refusal) has a limit.
// One watchdog timer per connection enforces them, re-armed only when it fires, so a request
// costs no timer operation: a phase that ends before an earlier limit was due is checked when
// that one comes, so a limit holds within the longest one.
struct Connection {
    Connection(tcp::socket socket, server::ConnectionCap::Slot slot_)
        : stream(std::move(socket)), watchdog(stream.get_executor()), slot(std::move(slot_)) {}
    beast::tcp_stream stream;  // on its own strand, as is everything below; it has no expiry of its own
    asio::steady_timer watchdog;
    Clock::time_point until = Clock::time_point::max();  // when the current phase must be over
    bool late = false;                                   // the watchdog cancelled the current phase
    bool closed = false;
    server::ConnectionCap::Slot slot;
};

void begin_phase(Connection& connection, Clock::duration limit) {
    connection.until = Clock::now() + limit;
    connection.late = false;
}

asio::awaitable<void> watch(std::shared_ptr<Connection> connection) {
    while (!connection->closed) {
        connection->watchdog.expires_at(connection->until);
        co_await connection->watchdog.async_wait(asio::as_tuple(asio::use_awaitable));
        if (connection->closed) break;
        if (Clock::now() < connection->until) continue;
        connection->late = true;
        beast::error_code ignored;
        connection->stream.socket().cancel(ignored);
        // Whatever the connection does next begins a phase of its own; this only keeps the
        // watchdog from firing again at once.
        connection->until = Clock::now() + std::chrono::seconds(1);
    }
}

}  // namespace

struct MockServer::State {
    State(asio::any_io_executor executor, tcp::acceptor acceptor_, std::shared_ptr<Ctx> ctx_, ConnectionLimits limits_)
        : strand(asio::make_strand(executor)),
          acceptor(std::move(acceptor_)),
          finished(strand, asio::steady_timer::time_point::max()),
          closed(strand, asio::steady_timer::time_point::max()),
          ctx(std::move(ctx_)),
          limits(limits_),
          cap(limits_.max_connections) {}

    asio::strand<asio::any_io_executor> strand;
    // Touched on `strand` only, as are the fields below it.
    tcp::acceptor acceptor;
    asio::steady_timer finished;
    asio::steady_timer closed;
    bool loop_done = false;
    bool stopping = false;
    std::vector<std::weak_ptr<Connection>> connections;

    std::shared_ptr<Ctx> ctx;
    tcp::endpoint bound;
    const ConnectionLimits limits;
    server::ConnectionCap cap;
};

namespace {

using StatePtr = std::shared_ptr<MockServer::State>;

// A response whose body is shared with other answers and with the spec it came from, never
// copied into the message.
struct SharedTextBody {
    using value_type = std::shared_ptr<const std::string>;

    static std::uint64_t size(const value_type& body) { return body ? body->size() : 0; }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
        void init(beast::error_code& error) { error = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& error) {
            error = {};
            if (!body_ || body_->empty()) return boost::none;
            return {{asio::const_buffer(body_->data(), body_->size()), false}};
        }

    private:
        const value_type& body_;
    };
};

using Answer = http::response<SharedTextBody>;

bool wants_continue(const http::request_parser<http::empty_body>& parser) {
    const auto expect = parser.get().find(http::field::expect);
    return expect != parser.get().end() && beast::iequals(expect->value(), "100-continue");
}

Answer to_beast(MockResponse response, unsigned version, bool keep_alive) {
    Answer message;
    message.version(version);
    message.result(response.status);
    message.set(http::field::date, server::http_date());
    for (auto& [name, value] : response.headers) message.insert(name, value);
    message.keep_alive(keep_alive);
    // These statuses carry neither a body nor a length on the wire.
    const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    if (!bodiless) {
        message.body() = response.body.shared();
        message.prepare_payload();
    }
    return message;
}

std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
    return fmt::format("{} ms", duration.count());
}

// The answer to a request head that could not be read, or none when the connection simply ends.
std::optional<MockResponse> head_refusal(const Ctx& ctx, const beast::error_code& error, bool late,
                                         const ConnectionLimits& limits) {
    if (late) {
        return problem(ctx, 408, "the request head did not arrive in time",
                       {fmt::format("a request line and its headers must arrive within {}", duration_text(limits.header_read))});
    }
    if (error == http::error::header_limit) {
        return problem(ctx, 431, "the request head is larger than this mock will read",
                       {fmt::format("the request line and headers together may take {} bytes", max_head_bytes)});
    }
    if (error.category() == http::make_error_code(http::error::bad_method).category() && error != http::error::end_of_stream &&
        error != http::error::partial_message) {
        return problem(ctx, 400, "the request line or a header is not valid HTTP/1.1",
                       {fmt::format("the parser stopped at: {}", error.message())});
    }
    return std::nullopt;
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
    if (head_parser.is_done()) co_return BodyBytes{};
    if (wants_continue(head_parser)) {
        http::response<http::empty_body> go_on{http::status::continue_, head_parser.get().version()};
        begin_phase(connection, write_timeout);
        co_await http::async_write(connection.stream, go_on, asio::use_awaitable);
    }
    http::request_parser<http::string_body> parser(std::move(head_parser));
    parser.body_limit(limit);
    begin_phase(connection, body_read_timeout);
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

asio::awaitable<void> linger(Connection& connection) {
    beast::error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    begin_phase(connection, linger_timeout);
    std::array<char, 4096> sink{};
    for (std::size_t dropped = 0; dropped < linger_bytes;) {
        auto [error, read] =
            co_await connection.stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (error) break;
        dropped += read;
    }
}

// Closes the connection however its task ends, a throw included: the watchdog holds it until
// told it is closed, so a task that ended without saying so kept its socket and its place.
struct CloseOnExit {
    Connection& connection;
    ~CloseOnExit() {
        connection.closed = true;
        connection.watchdog.cancel();
        beast::error_code ignored;
        connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        connection.stream.socket().close(ignored);
    }
};

asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::shared_ptr<Ctx> ctx, ConnectionLimits limits) {
    const CloseOnExit close_on_exit{*connection};
    beast::flat_buffer buffer;
    bool refused = false;
    // The first limit is set before the watchdog starts, which arms its timer at once.
    begin_phase(*connection, limits.header_read);
    asio::co_spawn(connection->stream.get_executor(), watch(connection), asio::detached);
    for (bool first = true;; first = false) {
        // A new connection must send its head soon; a kept-alive one may first wait for it, for
        // less while every place is taken.
        if (!first) connection->slot.idle();
        const auto idle = connection->slot.full() ? std::min<std::chrono::milliseconds>(limits.idle, server::idle_when_full)
                                                  : limits.idle;
        begin_phase(*connection, first ? limits.header_read : idle + limits.header_read);
        http::request_parser<http::empty_body> head_parser;
        head_parser.header_limit(max_head_bytes);
        head_parser.body_limit(boost::none);
        auto [head_error, head_read] =
            co_await http::async_read_header(connection->stream, buffer, head_parser, asio::as_tuple(asio::use_awaitable));
        (void)head_read;
        if (head_error) {
            // A kept-alive connection that went quiet between requests just closes.
            const bool late = connection->late && (first || buffer.size() != 0);
            auto refusal = connection->late && !late ? std::nullopt : head_refusal(*ctx, head_error, late, limits);
            if (!refusal) break;
            auto message = to_beast(std::move(*refusal), 11, false);
            begin_phase(*connection, write_timeout);
            co_await http::async_write(connection->stream, message, asio::as_tuple(asio::use_awaitable));
            refused = true;
            break;
        }

        connection->slot.busy();
        const RequestHead head = head_of(head_parser.get());
        const unsigned version = head_parser.get().version();
        bool keep = head_parser.get().keep_alive();
        const bool head_only = head_parser.get().method() == http::verb::head;
        auto routed = route_request(*ctx, head);
        BodyOutcome body = co_await read_body(*connection, buffer, head_parser, ctx->config.max_body_bytes, keep);
        MockResponse answer = std::holds_alternative<MockResponse>(routed)
                                  ? std::move(std::get<MockResponse>(routed))
                                  : answer_request(*ctx, head, std::get<Routed>(routed), std::move(body));
        // The spec a request fetched is held only until its answer is built (a shared example
        // body keeps it until written).
        routed = MockResponse{};

        auto message = to_beast(std::move(answer), version, keep);
        begin_phase(*connection, write_timeout);
        beast::error_code write_error;
        if (head_only) {
            http::response_serializer<SharedTextBody> serializer(message);
            std::tie(write_error, std::ignore) = co_await http::async_write_header(
                connection->stream, serializer, asio::as_tuple(asio::use_awaitable));
        } else {
            std::tie(write_error, std::ignore) =
                co_await http::async_write(connection->stream, message, asio::as_tuple(asio::use_awaitable));
        }
        if (write_error || !keep) break;
    }
    if (refused) co_await linger(*connection);
}

asio::awaitable<void> accept_loop(StatePtr state) {
    asio::steady_timer pause(state->strand);
    const std::string over_cap(
        problem(*state->ctx, 503, "this mock has as many connections open as it allows",
                {fmt::format("at most {} connections at once; try again when one closes", state->limits.max_connections)})
            .body.view());
    while (!state->stopping) {
        auto connection_strand = asio::make_strand(state->strand.get_inner_executor());
        auto [error, socket] = co_await state->acceptor.async_accept(connection_strand, asio::as_tuple(asio::use_awaitable));
        if (state->stopping) break;
        if (error) {
            pause.expires_after(accept_error_pause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto made_room = std::make_shared<std::weak_ptr<Connection>>();
        auto slot = state->cap.take(server::close_on_own_executor(made_room));
        if (!slot) {
            server::refuse_over_cap(socket.native_handle(), "application/json", over_cap, "x-morvane-mock: 1\r\n");
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), std::move(slot));
        *made_room = connection;
        std::erase_if(state->connections, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
        state->connections.push_back(connection);
        asio::co_spawn(connection->stream.get_executor(), serve(connection, state->ctx, state->limits), asio::detached);
    }
    state->loop_done = true;
    state->finished.cancel();
}

// Runs on the state's strand. Each connection is closed by a handler posted to its own strand
// (so no operation of it runs meanwhile), never by hopping there and back: thousands of
// connections must not nest thousands of frames.
asio::awaitable<void> shut_down(StatePtr state) {
    if (!state->stopping) {
        state->stopping = true;
        beast::error_code ignored;
        state->acceptor.close(ignored);
    }
    if (!state->loop_done) co_await state->finished.async_wait(asio::as_tuple(asio::use_awaitable));
    std::vector<std::weak_ptr<Connection>> connections;
    connections.swap(state->connections);
    auto left = std::make_shared<std::atomic<std::size_t>>(connections.size() + 1);
    const auto one_done = [state, left] {
        if (left->fetch_sub(1) == 1) asio::post(state->strand, [state] { state->closed.cancel(); });
    };
    for (const auto& weak : connections) {
        auto connection = weak.lock();
        if (!connection) {
            one_done();
            continue;
        }
        asio::post(connection->stream.get_executor(), [connection, one_done] {
            beast::error_code ignored;
            connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            connection->stream.socket().close(ignored);
            one_done();
        });
    }
    // The count holds one for this task, so the last close cannot wake the timer before it waits.
    if (left->fetch_sub(1) != 1) co_await state->closed.async_wait(asio::as_tuple(asio::use_awaitable));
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
    auto state = std::make_shared<State>(executor, tcp::acceptor(std::move(acceptor)), std::move(ctx), limits);
    state->bound = bound;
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
