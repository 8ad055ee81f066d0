#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/io_context.hpp>

#include <morvane/engine/auth/request_resolver.hpp>
#include <morvane/engine/base64.hpp>

#include "auth/provider_fixtures.hpp"
#include "support/build_paths.hpp"
#include "support/jwt.hpp"
#include "support/peers.hpp"
#include "support/route_server.hpp"
#include "support/run_send.hpp"
#include "support/test_server.hpp"

using namespace morvane;
using namespace morvane::engine;
using namespace std::chrono_literals;
using auth::AuthOutcome;
using auth::Clock;
namespace engine_testing = morvane::engine::testing;
namespace fs = std::filesystem;

namespace {

using engine_testing::jwt_with;
using engine_testing::unpadded_url_base64;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

schema::Request http_request(std::string url) {
    schema::Request request;
    request.name = "login";
    request.url = std::move(url);
    return request;
}

class RequestResolverTest : public ::testing::Test {
protected:
    EngineResult<AuthOutcome> resolve(std::optional<std::string> sender = {}, std::optional<std::string> org = {}) {
        const auth::ResolveContext context{env, secrets, workspace, std::move(sender), std::move(org)};
        std::optional<EngineResult<AuthOutcome>> out;
        engine_testing::run_send(io, resolver.resolve(provider, context), out);
        return std::move(*out);
    }

    boost::asio::io_context io;
    auth::RequestAuthResolver resolver{io.get_executor()};
    schema::AuthProvider provider = engine_testing::provider_named("p", schema::AuthProviderKind::Request);
    schema::Environment env{"test", {}};
    schema::TextMap secrets;
    std::string workspace = ".";
};

engine_testing::RouteReply json_reply(unsigned status, std::string body) { return {status, std::move(body), {}, 0ms}; }

engine_testing::RouteReply reply_for(const std::string& target) {
    if (target == "/empty-first") return json_reply(200, R"({"token":"","access_token":"x"})");
    if (target == "/numeric-token") return json_reply(200, R"({"token":5,"access_token":"acc","jwt":"j"})");
    if (target == "/id-token") return json_reply(200, R"({"id_token":"id","jwt":"j"})");
    if (target == "/array") return json_reply(200, R"([{"token":"t"}])");
    if (target == "/text") return json_reply(200, "welcome");
    if (target == "/denied") return json_reply(401, R"({"token":"from-an-error"})");
    if (target == "/redirect") return json_reply(302, R"({"token":"moved"})");
    if (target == "/nested") {
        return json_reply(200, R"({"token":"top","data":{"items":[{"value":"deep"}],"n":123,"o":{"a":[1,true]},"z":null}})");
    }
    return json_reply(404, "");
}

}  // namespace

TEST(RequestSubstitute, FillsVariablesInNameOrderOnly) {
    const schema::TextMap variables = {{"a", "[{{b}}]"}, {"b", "B"}, {"c", "({{a}})"}};
    EXPECT_EQ(auth::request::substitute("{{a}} {{c}} {{ b }} {{d}} {{b}}{{b}}", variables),
              "[B] ({{a}}) {{ b }} {{d}} BB");
    EXPECT_EQ(auth::request::substitute("{{x}}", {{"x", "{{x}}"}}), "{{x}}");
}

TEST(RequestSubstitute, VariablesComeFromEnvironmentSenderSecretsAndOrganisation) {
    const schema::Environment env{"test", {{"email", "env-email"}, {"api-key", "env-key"}, {"base", "http://h"}}};
    const schema::TextMap secrets{{"api-key", "secret-key"}, {"pw", "p4ss"}, {"other", "o"}};
    schema::AuthProvider provider = engine_testing::provider_named("p", schema::AuthProviderKind::Request);
    provider.senders = {engine_testing::sender_of("first"),
                        engine_testing::sender_of("u@x", "pw", {{"tier", "gold"}, {"userId", "7"}})};
    const auth::ResolveContext chosen{env, secrets, ".", "u@x", "acme"};
    EXPECT_EQ(auth::request::substitution_variables(provider, chosen),
              (schema::TextMap{{"api-key", "env-key"}, {"base", "http://h"}, {"email", "u@x"}, {"org", "acme"},
                               {"other", "o"}, {"password", "p4ss"}, {"pw", "p4ss"}, {"tier", "gold"},
                               {"userId", "7"}, {"username", "u@x"}}));

    const auth::ResolveContext first{env, secrets, ".", std::nullopt, std::nullopt};
    EXPECT_EQ(auth::request::substitution_variables(provider, first),
              (schema::TextMap{{"api-key", "env-key"}, {"base", "http://h"}, {"email", "first"}, {"other", "o"},
                               {"pw", "p4ss"}, {"userId", "first"}, {"username", "first"}}));
    provider.senders.clear();
    EXPECT_EQ(auth::request::substitution_variables(provider, first).at("email"), "env-email");
}

TEST(RequestSubstitute, RewritesOnlyTheTextFields) {
    schema::Request request = http_request("{{base}}/login?u={{user}}");
    request.query = {{"q-{{user}}", "{{user}}"}};
    request.headers = {{"X-{{user}}", "Bearer {{user}}"}};
    request.body = schema::Body::text("application/json", R"({"u":"{{user}}"})");
    request.body->filePath = "{{user}}.bin";
    request.grpc = schema::GrpcCall{};
    request.grpc->message = R"({"text":"{{user}}"})";
    request.grpc->protoPath = "protos/{{user}}.proto";
    request.grpc->descriptorSetPath = "sets/x.pb";
    request.grpc->service = "{{user}}";
    const schema::TextMap variables = {{"base", "http://h"}, {"user", "ann"}};

    const schema::Request filled = auth::request::filled_request(request, variables);
    EXPECT_EQ(filled.url, "http://h/login?u=ann");
    EXPECT_EQ(filled.query, (schema::TextMap{{"q-{{user}}", "ann"}}));
    EXPECT_EQ(filled.headers, (schema::TextMap{{"X-{{user}}", "Bearer ann"}}));
    EXPECT_EQ(filled.body->content, R"({"u":"ann"})");
    EXPECT_EQ(filled.body->filePath, "{{user}}.bin");
    EXPECT_EQ(filled.grpc->message, R"({"text":"ann"})");
    EXPECT_EQ(filled.grpc->protoPath, "protos/{{user}}.proto");
    EXPECT_EQ(filled.grpc->descriptorSetPath, "sets/x.pb");
    EXPECT_EQ(filled.grpc->service, "{{user}}");
}

TEST(RequestTokenLifetime, JwtExpiryLessTheMarginElseAnHour) {
    const std::int64_t now = 1'700'000'000;
    struct Case {
        std::string token;
        std::uint64_t seconds;
    };
    const Case cases[] = {
        {jwt_with(R"({"exp":1700003600})"), 3570},
        {jwt_with(R"({"exp":1700000010})"), 1},
        {jwt_with(R"({"exp":1600000000})"), 1},
        {jwt_with(R"({"exp":1700000030})"), 1},
        {"h." + base64(R"({"exp":1700000100})") + ".s", 70},  // padded
        {"x." + unpadded_url_base64(R"({"exp":1700000100})") + "==", 70},  // no third segment
        {jwt_with(R"({"exp":1700003600.5})"), 3570},
        {jwt_with(R"({"exp":-1})"), 3570},
        {jwt_with(R"({"exp":"1700003600"})"), 3570},
        {jwt_with(R"({"sub":"a"})"), 3570},
        {jwt_with(R"([1700003600])"), 3570},
        {"head.not*base64.sig", 3570},
        {"head." + unpadded_url_base64("not json") + ".sig", 3570},
        {"opaque-token", 3570},
    };
    for (const Case& c : cases) EXPECT_EQ(auth::request::token_lifetime(c.token, now), c.seconds) << c.token;
    EXPECT_EQ(auth::request::token_lifetime(jwt_with(R"({"exp":1})"), -5), 3570u);
}

TEST_F(RequestResolverTest, RequiresARequestOfAProtocolThatCanFetch) {
    EXPECT_EQ(engine_testing::vars_text(resolve()), "auth failed: request provider 'p' has no `request` set");
    schema::Request request = http_request("http://127.0.0.1:1/graphql");
    request.protocol = schema::Protocol::Graphql;
    provider.request = request;
    EXPECT_EQ(engine_testing::vars_text(resolve()), "auth failed: request provider 'p' uses protocol Graphql, which can't fetch a token yet");
}

TEST_F(RequestResolverTest, TakesTheTokenFromATwoHundredReplyOnly) {
    engine_testing::RouteServer server(reply_for);
    struct Case {
        const char* path;
        std::optional<schema::Extraction> extract;
        const char* expected;
    };
    using Source = schema::ExtractSource;
    const Case cases[] = {
        {"/empty-first", std::nullopt, "token=;"},
        {"/numeric-token", std::nullopt, "token=acc;"},
        {"/id-token", std::nullopt, "token=id;"},
        {"/array", std::nullopt,
         "auth failed: provider 'p': couldn't find a token in the auth response — set an extraction (token path)"},
        {"/text", std::nullopt,
         "auth failed: provider 'p': auth response wasn't JSON — configure an extraction (token path)"},
        {"/denied", std::nullopt,
         "auth failed: request provider 'p': the auth request returned 401 — no token is taken from an error reply"},
        {"/denied", schema::Extraction{"code", Source::Status, std::nullopt},
         "auth failed: request provider 'p': the auth request returned 401 — no token is taken from an error reply"},
        {"/nested", schema::Extraction{"code", Source::Status, std::nullopt}, "code=200;"},
        {"/nested", schema::Extraction{"", Source::Body, std::nullopt}, "token=top;"},
        {"/nested", schema::Extraction{"accessToken", Source::Body, "data.items.0.value"}, "accessToken=deep;"},
        {"/nested", schema::Extraction{"t", Source::Body, "data.items.+0.value"}, "t=deep;"},
        {"/nested", schema::Extraction{"t", Source::Body, "data.n"}, "t=123;"},
        {"/nested", schema::Extraction{"t", Source::Body, "data.o"}, R"(t={"a":[1,true]};)"},
        {"/nested", schema::Extraction{"t", Source::Body, "data.o.a.1"}, "t=true;"},
        {"/nested", schema::Extraction{"t", Source::Body, "data.items.-1.value"},
         "auth failed: provider 'p': no token at body path 'data.items.-1.value' in auth response"},
        {"/nested", schema::Extraction{"t", Source::Body, "data.items.1.value"},
         "auth failed: provider 'p': no token at body path 'data.items.1.value' in auth response"},
        {"/nested", schema::Extraction{"t", Source::Body, "data.z"},
         "auth failed: provider 'p': no token at body path 'data.z' in auth response"},
        {"/nested", schema::Extraction{"t", Source::Body, "token.x"},
         "auth failed: provider 'p': no token at body path 'token.x' in auth response"},
        {"/text", schema::Extraction{"t", Source::Body, "token"},
         "auth failed: provider 'p': auth response wasn't JSON: [json.exception.parse_error.101] parse error at line 1, "
         "column 1: syntax error while parsing value - invalid literal; last read: 'w'"},
        {"/nested", schema::Extraction{"t", Source::Header, std::nullopt},
         "auth failed: provider 'p': no header '' in auth response"},
        {"/nested", schema::Extraction{"type", Source::Header, "Content-Type"}, "type=application/octet-stream;"},
    };
    for (const Case& c : cases) {
        provider.request = http_request(server.url(c.path));
        provider.extract = c.extract;
        EXPECT_EQ(engine_testing::vars_text(resolve()), c.expected) << c.path << " " << (c.extract ? c.extract->var : "");
    }
}

TEST_F(RequestResolverTest, SendsTheFilledRequestAndTakesAHeader) {
    engine_testing::TestServer server;
    secrets = {{"pw", "p4ss"}};
    provider.senders = {engine_testing::sender_of("ann", "pw")};
    env.variables = {{"base", server.origin()}};
    provider.request = http_request("{{base}}/reply");
    provider.request->query = {{"body", R"({"token":"{{email}}"})"}, {"header", "X-Session:{{password}}-{{org}}"}};
    provider.extract = schema::Extraction{"session", schema::ExtractSource::Header, "x-session"};
    EXPECT_EQ(engine_testing::vars_text(resolve(std::nullopt, "acme")), "session=p4ss-acme;");
    provider.extract.reset();
    EXPECT_EQ(engine_testing::vars_text(resolve()), "token=ann;");
}

TEST_F(RequestResolverTest, ABodyFileOutsideTheProjectStopsTheAuthRequest) {
    engine_testing::TestServer server;
    engine_testing::ScratchDir scratch;
    const fs::path project = scratch.path() / "project";
    fs::create_directories(project);
    workspace = project.string();
    auto with_file = [&](std::string path) {
        provider.request = http_request(server.url("/echo"));
        provider.request->method = schema::HttpMethod::Post;
        provider.request->body = schema::Body{"", "", schema::BodyKind::File, {}, std::move(path)};
    };
    for (const std::string& path : {std::string("../secret.bin"), (scratch.path() / "secret.bin").string()}) {
        with_file(path);
        EXPECT_EQ(engine_testing::vars_text(resolve()),
                  "body failed: " + path + " is outside the project; choose the file again to send it");
    }
    // A file inside is taken against the project, not the process's own folder.
    with_file("missing.bin");
    EXPECT_EQ(engine_testing::vars_text(resolve()),
              "body failed: cannot read body file " + (project / "missing.bin").string() + ": No such file or directory");
}

TEST_F(RequestResolverTest, LifetimeComesFromTheTokensExpiry) {
    const std::string soon = jwt_with(fmt::format(R"({{"exp":{}}})", unix_now() + 600));
    engine_testing::RouteServer server([&](const std::string& target) {
        return json_reply(200, target == "/jwt" ? R"({"token":")" + soon + R"("})" : R"({"token":"opaque"})");
    });
    struct Case {
        const char* path;
        Clock::duration usable;
    };
    for (const Case& c : {Case{"/jwt", 570s}, Case{"/opaque", 3570s}}) {
        provider.request = http_request(server.url(c.path));
        const Clock::time_point before = Clock::now();
        const auto outcome = resolve();
        ASSERT_TRUE(outcome) << outcome.error().display();
        ASSERT_TRUE(outcome->expires_at);
        EXPECT_GE(*outcome->expires_at, before + c.usable - 2s) << c.path;
        EXPECT_LE(*outcome->expires_at, Clock::now() + c.usable) << c.path;
    }
}

TEST_F(RequestResolverTest, SendsGrpcThroughItsOwnHandler) {
    const std::uint16_t port = engine_testing::free_loopback_port();
    engine_testing::PeerProcess server{{engine_testing::grpc_test_server_program(), std::to_string(port)}, port};
    ASSERT_TRUE(server.listening());
    workspace = (fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "engine/tests/data").string();
    provider.senders = {engine_testing::sender_of("grpc-user")};
    schema::Request request;
    request.name = "login";
    request.protocol = schema::Protocol::Grpc;
    request.url = "127.0.0.1:" + std::to_string(port);
    request.grpc = schema::GrpcCall{};
    request.grpc->protoPath = "grpc/items.proto";
    request.grpc->service = "morvane.test.Items";
    request.grpc->method = "Echo";
    request.grpc->message = R"({"text":"{{userId}}"})";
    provider.request = request;
    provider.extract = schema::Extraction{"", schema::ExtractSource::Body, "text"};
    EXPECT_EQ(engine_testing::vars_text(resolve()), "token=grpc-user;");

    provider.request->grpc->message = R"({"text":"{{userId}}","status":16,"status_message":"who?"})";
    EXPECT_EQ(engine_testing::vars_text(resolve()),
              "auth failed: request provider 'p': the auth request returned 500 — no token is taken from an error reply");

    // The provider's document may come with a cloned project: a proto outside it is not read.
    provider.request->grpc->protoPath = "../data/grpc/items.proto";
    EXPECT_EQ(engine_testing::vars_text(resolve()),
              "gRPC failed: ../data/grpc/items.proto is outside the project; choose the file again to send it");
}
