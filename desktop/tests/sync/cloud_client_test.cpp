#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/sync/client.hpp"
#include "support/hostile_server.hpp"

namespace morvane::desktop::commands::sync {
namespace {

namespace asio = boost::asio;
using engine::testing::HostileServer;

// A push against a service that accepts and never answers had no answer after 600 s, and the
// page's sync queue held every later call behind it. The call now ends as a transport failure,
// which the page reads as offline.
TEST(CloudClient, AServiceThatNeverAnswersFailsTheCallAsRequestFailed) {
    HostileServer silent(HostileServer::never_answers());
    // Declared first: the client's transfers must end before the executor they ran on goes.
    asio::io_context io;
    Transfers transfers;
    const Account account{silent.origin(), "dev-token-1"};
    const std::string url = silent.url("/api/sync/push");
    const std::string body = "{}";
    std::optional<Result<CloudReply>> reply;
    auto call = [&]() -> asio::awaitable<void> {
        reply.emplace(co_await cloud_request(transfers, account, "POST", url, &body, 1500));
    };
    asio::co_spawn(io, call, asio::detached);
    io.run();
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error().message, "request failed: no complete reply within 1.5 seconds");
    EXPECT_EQ(silent.requests("POST"), 1u);
}

TEST(CloudClient, ErrorDetailsCarryNoBearerCredentialAndAreCut) {
    EXPECT_EQ(http_error({500, R"({"error":"bad header Authorization: Bearer dev-token-1","token":"dev-token-1"})", "dev-token-1"}),
              R"(500 Internal Server Error: {"error":"bad header Authorization: Bearer •••","token":"•••"})");
    const std::string long_detail = http_error({502, std::string(5 << 20, 'x'), ""});
    EXPECT_LT(long_detail.size(), 600u);
    EXPECT_TRUE(long_detail.ends_with("…")) << long_detail.substr(long_detail.size() - 10);
}

}  // namespace
}  // namespace morvane::desktop::commands::sync
