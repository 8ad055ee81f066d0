/*
 * Tests the step that turns a gRPC request into a REST request, without any network. A pool
 * compiled from shelves.proto supplies the methods and their HTTP bindings, and a helper builds
 * requests that differ only in method and message. One call is checked field by field, then
 * several bad calls are checked by their exact error text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <morvane/engine/transcode/transcode.hpp>

using namespace morvane;
using namespace morvane::engine;

namespace {

protocol::grpc::PoolPtr shelves_pool() {
    const auto path = std::filesystem::path(std::getenv("MORVANE_SOURCE_DIR")) / "engine/tests/data/grpc/shelves.proto";
    return protocol::grpc::compile_pool(path.string()).value();
}

schema::Request book_request(std::string method, std::optional<std::string> message) {
    schema::Request request;
    request.protocol = schema::Protocol::Grpc;
    request.url = " grpcs://books.local:8443/ ";
    // This old value must give way to the message's view, so the expected query holds FULL alone.
    request.query = {{"view", "old"}};
    schema::GrpcCall call;
    call.service = "morvane.test.shelves.Shelves";
    call.method = std::move(method);
    call.message = std::move(message);
    request.grpc = call;
    return request;
}

}  // namespace

TEST(Transcode, FillsThePathAndQueryFromTheFirstBinding) {
    const auto pool = shelves_pool();
    auto rest = transcode::transcode_request(book_request("GetBook", R"({"name":"shelves/1","view":"FULL"})"), pool);
    ASSERT_TRUE(rest) << rest.error().display();
    EXPECT_EQ(rest->protocol, schema::Protocol::Http);
    EXPECT_EQ(rest->method, schema::HttpMethod::Get);
    EXPECT_EQ(rest->url, "https://books.local:8443/items/shelves%2F1/books");
    EXPECT_EQ(rest->query, (schema::TextMap{{"view", "FULL"}}));
    EXPECT_FALSE(rest->grpc);
    EXPECT_FALSE(rest->body);

    // A blank message counts as one without fields, so it reports the missing path field rather
    // than a JSON error.
    const std::pair<schema::Request, std::string> failures[] = {
        {book_request("ListBooks", "{}"),
         "route matcher failed: transcode: 'ListBooks' is a streaming method — only unary methods transcode to REST"},
        {book_request("GetBook", "  "),
         "route matcher failed: transcode: message is missing path field 'name' for template '/items/{name}/books'"},
        {book_request("GetBook", R"({"name":{"a":1}})"), "route matcher failed: transcode: path field 'name' is not a scalar"},
        {book_request("Nope", "{}"), "route matcher failed: transcode: method 'Nope' not in proto"},
    };
    for (const auto& [request, expected] : failures) {
        auto failed = transcode::transcode_request(request, pool);
        // Stops before error() is read from a call that succeeded.
        ASSERT_FALSE(failed) << expected;
        EXPECT_EQ(failed.error().display(), expected);
    }
    // An address without a scheme becomes plain http, whereas grpcs above became https.
    EXPECT_EQ(transcode::grpc_origin("localhost:50051"), "http://localhost:50051");
}
