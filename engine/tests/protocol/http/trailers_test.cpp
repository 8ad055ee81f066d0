/*
 * Sends requests to a scripted server whose chunked reply ends in trailers, and checks that the
 * clients keep those trailers out of the headers. The first test sends twice through one protocol
 * object, once buffered and once with a handoff for event streams, and holds both results to the
 * same checks. The second drives the shared client, whose reply is asked by header name.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <morvane/engine/protocol/http/http_protocol.hpp>
#include <morvane/engine/transport/bounded_http.hpp>

#include "support/hostile_server.hpp"
#include "support/run_send.hpp"
#include "support/store.hpp"

// A reply's trailers are a section of their own: a trailer never stands in for a header of the
// head, nor overwrites one, on any road that reads a reply.
namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using namespace morvane::engine::protocol;
using morvane::engine::testing::HostileConnection;
using morvane::engine::testing::HostileServer;
namespace engine_testing = morvane::engine::testing;

namespace {

// A chunked reply whose trailers name a length and a header the head also has.
HostileServer::Script chunked_with_trailers() {
    return [](HostileConnection& connection) {
        // The same reply goes out for each request until read_request yields nothing, so a
        // connection used again still gets its answer.
        while (connection.read_request()) {
            // The chunk of 5 bytes is the whole body and the 0 chunk ends it. Each trailer tests
            // another mistake: a length of 99 that contradicts the body, a second value for X-Sum,
            // and X-Late, which the head lacks.
            connection.write(
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Sum: head\r\nTrailer: Content-Length, X-Sum, X-Late\r\n"
                "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nContent-Length: 99\r\nX-Sum: trailer\r\n"
                "X-Late: yes\r\n\r\n");
        }
    };
}

schema::Request get(std::string url) {
    schema::Request request;
    request.name = "trailers";
    request.url = std::move(url);
    request.settings = schema::SendSettings{};
    return request;
}

void expect_kept_apart(const protocol::EngineResponse& response, std::string_view body) {
    EXPECT_EQ(response.body, body);
    // The map is asked directly, because response.header() falls back to the trailers and would
    // find x-late there.
    EXPECT_FALSE(response.headers.contains("x-late")) << "a trailer is not a header of the head";
    for (const auto& [name, value] : response.header_list) EXPECT_NE(name, "X-Late");
    // A trailer that is absent becomes an empty string, so the comparison fails instead of at()
    // being reached without an entry.
    EXPECT_EQ(response.trailers.contains("x-late") ? response.trailers.at("x-late") : "", "yes");
    EXPECT_EQ(response.trailers.contains("x-sum") ? response.trailers.at("x-sum") : "", "trailer");
}

}  // namespace

TEST(HttpTrailers, StayApartFromTheHeadOnThePlainAndTheHandedOffRoad) {
    HostileServer server(chunked_with_trailers());
    asio::io_context io;
    http::HttpProtocol protocol{io.get_executor()};

    schema::Request request = get(server.url("/"));
    auto plain = *engine_testing::run_send(io, protocol.send_with(request, protocol.unlayered(request.settings), {}, {}));
    ASSERT_TRUE(plain) << plain.error().display();
    expect_kept_apart(*plain, "hello");
    // The head is chunked and names no length, so a content-length here could only be the
    // trailer's 99.
    EXPECT_FALSE(plain->headers.contains("content-length"));
    EXPECT_EQ(plain->headers.at("x-sum"), "head");

    protocol::HandlerContext context{protocol.unlayered(request.settings), {}, {}};
    // The sink has nothing to take here: the reply is text/plain, and the result must hold the
    // whole body.
    protocol::EventStreamHandoff handoff{[](const protocol::StreamEvent&) { return true; }, {}};
    std::optional<EngineResult<protocol::EngineResponse>> handed;
    engine_testing::run_send(io, protocol.send_handing_off(request, std::move(context), std::move(handoff)), handed);
    ASSERT_TRUE(handed && *handed) << handed->error().display();
    expect_kept_apart(handed->value(), "hello");
    EXPECT_FALSE(handed->value().headers.contains("content-length"));
    EXPECT_EQ(handed->value().headers.at("x-sum"), "head");
}

TEST(HttpTrailers, NeverJoinTheSharedClientsHead) {
    HostileServer server(chunked_with_trailers());
    asio::io_context io;
    transport::BoundedHttp client;
    transport::Call call;
    call.url = server.url("/");
    std::optional<schema::Result<transport::Reply>> reply;
    // The detached coroutine leaves its result in reply, which may be read only after io.run() has
    // returned.
    asio::co_spawn(io, engine_testing::store(client.send(call), reply), asio::detached);
    io.run();
    ASSERT_TRUE(reply && *reply) << reply->error().message;
    EXPECT_EQ((*reply)->body, "hello");
    EXPECT_EQ((*reply)->header("x-sum"), "head");
    EXPECT_FALSE((*reply)->header("x-late"));
    EXPECT_FALSE((*reply)->header("content-length"));
}
