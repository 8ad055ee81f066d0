#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/build_paths.hpp"
#include "support/harness.hpp"
#include "support/peers.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

struct SendGrpcTest : ::testing::Test {
    static inline std::uint16_t port = engine::testing::free_loopback_port();
    static inline std::unique_ptr<engine::testing::PeerProcess> server;
    testing::TestApp app;
    const fs::path data = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "engine/tests/data/grpc";

    static void SetUpTestSuite() {
        server = std::make_unique<engine::testing::PeerProcess>(
            std::vector<std::string>{engine::testing::grpc_test_server_program(), std::to_string(port)}, port);
    }
    static void TearDownTestSuite() { server.reset(); }

    Json call(std::string message) const {
        return {{"target", "127.0.0.1:" + std::to_string(port)},
                {"service", "morvane.test.Items"},
                {"method", "Echo"},
                {"message", std::move(message)},
                {"protoPath", "items.proto"},
                {"headers", {{"x-who", "{{who}}"}}},
                {"envVariables", {{"who", "ada"}}},
                {"workspaceDir", data.string()}};
    }
};

TEST_F(SendGrpcTest, SendsFromEachDescriptorSource) {
    ASSERT_TRUE(server->listening());
    auto answered = app("send_grpc", call(R"({"text":"{{who}}"})")).reply;
    ASSERT_TRUE(answered.ok) << answered.error;
    EXPECT_EQ(answered.value["status"], 200);
    const Json body = Json::parse(answered.value["body"].get<std::string>());
    EXPECT_EQ(body["text"], "ada");
    EXPECT_EQ(body["metadata"]["x-who"], "ada");
    EXPECT_EQ(answered.value["sentRequest"]["method"], "POST");

    Json reflected = call(R"({"text":"r"})");
    reflected["protoPath"] = "  ";
    reflected["descriptorSource"] = "reflection";
    answered = app("send_grpc", reflected).reply;
    ASSERT_TRUE(answered.ok) << answered.error;
    EXPECT_EQ(Json::parse(answered.value["body"].get<std::string>())["text"], "r");

    auto failed = app("send_grpc", call(R"({"status":5,"statusMessage":"gone"})")).reply;
    ASSERT_TRUE(failed.ok) << failed.error;
    EXPECT_EQ(failed.value["status"], 500);
    EXPECT_EQ(Json::parse(failed.value["body"].get<std::string>())["code"], "NotFound");
}

TEST_F(SendGrpcTest, RefusalsAndArguments) {
    Json smallest = {{"target", "localhost:1"}, {"service", "s"}, {"method", "m"}, {"protoPath", ""},
                     {"headers", Json::object()}, {"envVariables", Json::object()}};
    EXPECT_EQ(app("send_grpc", smallest).reply.error, "gRPC failed: no .proto file specified for the gRPC call");

    Json set = smallest;
    set["descriptorSource"] = "descriptorSet";
    set["descriptorSetPath"] = " ";
    EXPECT_TRUE(app("send_grpc", set).reply.error.starts_with(
        "gRPC failed: descriptorSource is `descriptorSet` but no descriptorSetPath is set"));

    Json wrong_case = smallest;
    wrong_case["descriptorSource"] = "Reflection";
    EXPECT_NE(app("send_grpc", wrong_case).reply.error.find("descriptorSource"), std::string::npos);
    Json no_proto = smallest;
    no_proto.erase("protoPath");
    no_proto["descriptorSource"] = "reflection";
    EXPECT_NE(app("send_grpc", no_proto).reply.error.find("protoPath"), std::string::npos);
}

TEST_F(SendGrpcTest, DescribeListsServicesAndBindings) {
    auto described = app("grpc_describe", {{"protoPath", "shelves.proto"}, {"workspaceDir", data.string()}}).reply;
    ASSERT_TRUE(described.ok) << described.error;
    const Json& method = described.value["services"][0]["methods"][0];
    EXPECT_EQ(method["name"], "GetBook");
    EXPECT_EQ(method["http"].size(), 3u);
    EXPECT_EQ(method["http"][0]["path"], "/items/{name}/books");

    auto missing = app("grpc_describe", {{"protoPath", "no/such.proto"}, {"workspaceDir", data.string()}}).reply;
    EXPECT_TRUE(missing.error.starts_with("gRPC failed: failed to compile .proto: ")) << missing.error;
}

}  // namespace
}  // namespace morvane::desktop
