/*
 * Sends gRPC calls through the engine with an Envoy route matcher and checks the REST request that
 * arrives at a local server. The Envoy config is read from test data and gains a transcoder filter
 * before use. The server's /items/ route answers with the request it received, so the response
 * body is what the test inspects. MORVANE_SOURCE_DIR must be set, since both the config and the
 * proto directory are found through it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/io_context.hpp>

#include <morvane/engine/engine.hpp>

#include "support/engine_doubles.hpp"
#include "support/peers.hpp"
#include "support/test_server.hpp"

using namespace morvane;
using namespace morvane::engine;
namespace engine_testing = morvane::engine::testing;
namespace fs = std::filesystem;

namespace {

// A published Envoy example whose HTTP filters gain the JSON transcoder in front of the router.
std::string transcoding_envoy_config() {
    const fs::path example =
        fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "../shared/testdata/gateways/envoy/examples-route-mirror.yaml";
    std::string config = engine_testing::read_text(example.string());
    // The text must match the YAML line exactly, indentation included, because the new list item
    // is inserted right at its start. Envoy runs HTTP filters in listed order and the router ends
    // the chain, so the transcoder has to come first.
    const std::string router = "          - name: envoy.filters.http.router\n";
    const std::size_t at = config.find(router);
    // An empty result tells the test that the router line was not found, and its first assertion
    // stops there.
    if (at == std::string::npos) return {};
    config.insert(at, "          - name: envoy.filters.http.grpc_json_transcoder\n");
    return config;
}

struct TranscodingCase {
    const char* method;
    const char* message;
    const char* request_line;
    const char* body;
};

}  // namespace

TEST(GatewayTranscoding, AGrpcRequestReachesTheGatewayAsRest) {
    const std::string config = transcoding_envoy_config();
    ASSERT_FALSE(config.empty());
    engine_testing::TestServer gateway;
    boost::asio::io_context io;
    Engine engine{io.get_executor()};
    const std::vector<schema::RouteMatcher> matchers = {{"edge", schema::RouteMatcherKind::Envoy, config, {}, {}}};
    SendCtx project;
    project.workspace = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "engine/tests/data/grpc";

    // Path fields keep their slash as %2F. What is left goes to the query for GetBook and to the
    // body for UpdateBook; CreateBook sends only the book as body, so requestId moves to the
    // query.
    const TranscodingCase cases[] = {
        {"GetBook", R"({"name":"shelves/1","view":"FULL"})", "GET /items/shelves%2F1/books?view=FULL", ""},
        {"UpdateBook", R"({"name":"shelves/1","title":"Dune"})", "PATCH /items/shelves%2F1/books",
         R"({"title":"Dune"})"},
        {"CreateBook", R"({"parent":"shelves/2","book":{"title":"Emma"},"requestId":"r-1"})",
         "POST /items/shelves%2F2/books?requestId=r-1", R"({"title":"Emma"})"},
    };
    for (const TranscodingCase& c : cases) {
        schema::Request request;
        request.name = "book";
        request.protocol = schema::Protocol::Grpc;
        request.url = "grpc://books.internal:50051";
        schema::GrpcCall call;
        call.protoPath = "shelves.proto";
        call.service = "morvane.test.shelves.Shelves";
        call.method = c.method;
        call.message = c.message;
        request.grpc = call;
        // "edge" picks the matcher of that name above, and the origin makes the call land on the
        // local server instead of books.internal.
        request.routeMatcher = schema::RouteMatcherRef{"edge", "service1", gateway.origin()};

        auto response = engine_testing::run(io, engine.send_with_settings(request, {}, project, matchers, {}));
        ASSERT_TRUE(response) << c.method << ": " << response.error().display();
        EXPECT_EQ(response->status, 200) << c.method;
        const std::string& recorded = response->body;
        // The added newline makes the whole line count, so a stray query parameter after the
        // expected ones fails.
        EXPECT_TRUE(recorded.starts_with(std::string(c.request_line) + "\n")) << recorded;
        // The first blank line parts the recorded head from the body.
        const std::size_t blank = recorded.find("\n\n");
        ASSERT_NE(blank, std::string::npos) << recorded;
        EXPECT_EQ(recorded.substr(blank + 2), c.body) << c.method;
        if (*c.body) {
            EXPECT_NE(recorded.find("content-type: application/json\n"), std::string::npos) << recorded;
        }
    }
}
