/*
 * Exercises the Engine from preparation through sending, token renewal and post-scripts, against a
 * local test server. The EngineTest fixture wires recording doubles for credentials, scripts,
 * routes and signing into one engine; they share a step log, so the order of steps can be compared
 * as text. Other tests call the free functions for credential placement, expiry detection, gateway
 * retargeting and file path checks on hand-built requests. The last tests build an engine without
 * services to show what it does by itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <variant>

#include <morvane/engine/engine.hpp>

#include "support/engine_doubles.hpp"
#include "support/peers.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using protocol::EngineResponse;
namespace engine_testing = morvane::engine::testing;
using engine_testing::TestServer;

namespace {

// The fixed sender "alice" comes back in the identity and renewal records that later tests
// compare.
schema::AuthRef provider(std::string name) {
    schema::AuthRef ref;
    ref.provider = std::move(name);
    ref.sender = "alice";
    return ref;
}

// Holds an empty inline credential and names no provider, so there is no provider token behind it
// that could be renewed.
schema::AuthRef inline_auth() {
    schema::AuthRef ref;
    ref.inlineAuth.emplace();
    return ref;
}

// GoogleTest builds a new fixture for each test, so a test may freely change the doubles, the
// context or the options, or replace the engine. A test that swaps in another authenticator must
// also rebuild the engine, because the existing one was set up with the earlier object.
class EngineTest : public ::testing::Test {
protected:
    EngineTest() {
        // Without an inject rule, a provider's token is still expected to go out as Authorization:
        // Bearer. Tests that want another placement set their own rule.
        auth->inject.reset();
        EngineServices services;
        services.authenticator = auth;
        services.scripts = scripts;
        services.routes = routes;
        services.signer = std::make_shared<engine_testing::FakeSigner>(log);
        // The projects these sends name are trusted, as their user would have them.
        services.project_trust.trusted = [](const std::filesystem::path&) { return true; };
        engine = std::make_unique<Engine>(io.get_executor(), services);
    }

    // Fills in just the name and a URL on the local server; the rest keeps the schema's defaults.
    schema::Request get(std::string path) {
        schema::Request request;
        request.name = "probe";
        request.url = server.url(path);
        return request;
    }

    // Runs the engine's asynchronous call to completion on the fixture's io_context, so a test can
    // read the result on its next line. The fixture's ctx and matchers are passed along, so
    // changes to them must come before the call.
    EngineResult<EngineResponse> send(schema::Request request, schema::Environment env = {},
                                      SendLayers layers = {}) {
        return engine_testing::run(io, engine->send_with_settings(std::move(request), std::move(env), ctx,
                                                                  matchers, std::move(layers)));
    }

    // Stops at the prepared request, which lets tests use made-up hosts and inspect the URL,
    // headers and body directly.
    EngineResult<PreparedRequest> prepare(schema::Request request, schema::Environment env = {}) {
        return engine_testing::run(io, engine->prepare(std::move(request), std::move(env), ctx, matchers, {}));
    }

    // Starts from default SendOptions each time, so a call replaces any other option set on the
    // engine before.
    void strict(bool on) {
        settings::SendOptions options;
        options.strictVariables = on;
        engine->set_send_options(options);
    }

    TestServer server;
    // Declared before the engine, which uses its executor: members are destroyed in reverse order,
    // so the engine goes first.
    asio::io_context io;
    // Must stay above the doubles, since their initializers take this pointer and members are
    // initialized in declaration order.
    std::shared_ptr<engine_testing::StepLog> log = std::make_shared<engine_testing::StepLog>();
    // Tokens are handed out in this order: the first resolve yields "stale" and a second one,
    // after an invalidation, "fresh".
    std::shared_ptr<engine_testing::FakeAuthenticator> auth =
        std::make_shared<engine_testing::FakeAuthenticator>(log, std::vector<std::string>{"stale", "fresh"});
    std::shared_ptr<engine_testing::FakeScripts> scripts = std::make_shared<engine_testing::FakeScripts>(log);
    // Whatever the incoming URL, a matched route is expected to yield this one, which makes a
    // rewrite easy to recognise.
    std::shared_ptr<engine_testing::FakeRoutes> routes =
        std::make_shared<engine_testing::FakeRoutes>(log, "https://gateway.example/rewritten");
    std::unique_ptr<Engine> engine;
    SendCtx ctx;
    // The project knows a single matcher, "edge"; a request has to name it for routing to apply.
    std::vector<schema::RouteMatcher> matchers{schema::RouteMatcher{"edge", {}, {}, {}, {}}};
};

}  // namespace

// Builds one request that gives nearly every preparation step something to do, then reads the
// order back from the shared log. Each log entry also shows how far the request had been resolved
// when that step ran.
TEST_F(EngineTest, PreparationRunsAuthVariablesPreScriptBodyInjectionPathsRouteAndSigningInOrder) {
    auto request = get("/echo");
    request.url = "http://api.example/{{item}}";
    request.auth = provider("corp");
    // The trailing & matters: the injected pair joins directly onto it, giving hi&key=stale with
    // no doubled separator.
    request.body = schema::Body::text("text/plain", "{{greeting}}&");
    request.body->filePath = "data/a.json";
    request.routeMatcher = schema::RouteMatcherRef{"edge", std::nullopt, "{{gw}}"};
    request.scripts.emplace().pre = "setItem()";
    // The injected value is itself a template and has to be filled with the provider's token
    // before it reaches the body.
    auth->inject = schema::AuthInject{schema::InjectTarget::Body, "key", "{{token}}"};
    // Only the pre-script defines item. As strict mode is on, {{item}} has to survive the first
    // pass unfilled without being reported as an error.
    scripts->sets = {{"item", "widgets"}};
    ctx.workspace = "/p";
    strict(true);

    auto prepared = prepare(request, {"dev", {{"greeting", "hi"}, {"gw", "https://gw"}}});

    ASSERT_TRUE(prepared) << prepared.error().display();
    // The auth step still sees the raw {{item}} because it runs before variables are resolved. The
    // body entry lacks the key, so it precedes the injection, and the route entry shows the final
    // URL, the absolute file path and the resolved gateway.
    EXPECT_EQ(*log, (engine_testing::StepLog{"auth http://api.example/{{item}}", "pre setItem()", "body hi&",
                                             "route http://api.example/widgets /p/data/a.json https://gw"}));
    ASSERT_EQ(scripts->seen.size(), 1u);
    EXPECT_NE(scripts->seen[0].request_json->find("hi&"), std::string::npos)
        << "the script sees the first resolution";
    // Credential values are offered to the pre-script as variables, which the post-script does not
    // get.
    EXPECT_EQ(scripts->seen[0].variables.at("token"), "stale");
    EXPECT_EQ(prepared->request.url, "https://gateway.example/rewritten");
    EXPECT_EQ(prepared->request.body->content, "hi&key=stale");
    EXPECT_EQ(prepared->logs, (std::vector<protocol::ScriptLog>{{"pre", "pre run 1"}}));
    EXPECT_EQ(prepared->credential_values, std::vector<std::string>{"stale"});
    EXPECT_EQ(prepared->identity, (auth::AuthIdentity{"corp", "alice", std::nullopt}));
}

// An AWS signature covers the host and path, so it must be computed after the route rewrite; any
// later change to the URL would make it invalid.
TEST_F(EngineTest, SigningComesLastAndCoversTheRewrittenUrl) {
    auto request = get("/echo");
    request.auth = provider("aws");
    request.routeMatcher = schema::RouteMatcherRef{"edge", std::nullopt, std::nullopt};
    auth->sign = true;

    auto prepared = prepare(request);

    ASSERT_TRUE(prepared) << prepared.error().display();
    // Being the last log entry and naming the gateway URL proves both the order and the address
    // that was signed.
    EXPECT_EQ(log->back(), "sign https://gateway.example/rewritten eu-west-1");
    EXPECT_EQ(prepared->request.headers.at("Authorization"), "AWS4-HMAC-SHA256 signed");
    // One header in total means that no Bearer header was added beside the signature.
    EXPECT_EQ(prepared->request.headers.size(), 1u) << "nothing templated is placed for a signed request";
}

// Prepares the same request twice. Without a script the missing variable is an error at once; with
// one, the failure has to wait until the script has had its chance to define it.
TEST_F(EngineTest, StrictModeFailsOnlyWhenNoPreScriptCanDefineTheVariable) {
    auto request = get("/echo");
    request.url = server.url("/{{path}}");
    strict(true);

    auto without_script = prepare(request);
    ASSERT_FALSE(without_script);
    EXPECT_EQ(without_script.error().display(), "unresolved variable {{path}} in url — not defined in the environment");

    request.scripts.emplace().pre = "define()";
    // host appears in no placeholder, so setting it has no effect on the request.
    scripts->sets = {{"path", "echo"}, {"host", "ignored"}};
    auto with_script = prepare(request);
    ASSERT_TRUE(with_script) << with_script.error().display();
    EXPECT_EQ(with_script->request.url, server.url("/echo"));
}

// The first pass turns {{path}} into "first", which leaves no placeholder for the script's "other"
// to fill. Scripts can therefore supply missing values but not replace ones the environment
// already gave.
TEST_F(EngineTest, APreScriptCannotChangeAPlaceholderTheFirstPassFilled) {
    auto request = get("/{{path}}");
    request.url = "http://h/{{path}}";
    request.scripts.emplace().pre = "override()";
    scripts->sets = {{"path", "other"}};

    auto prepared = prepare(request, {"dev", {{"path", "first"}}});

    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->request.url, "http://h/first");
}

// Placement works on templates: {{token}} is written as it stands and gets resolved later. A
// request's own header or cookie takes precedence over the provider's.
TEST(PlaceCredential, PlacesOnlyWhereTheRequestHasNothingOfItsOwn) {
    using schema::InjectTarget;
    struct Case {
        const char* what;
        schema::TextMap headers;
        schema::AuthInject inject;
        schema::TextMap expected_headers;
        std::vector<std::string> placed_headers;
    };
    // Header names are compared without regard to case but keep the spelling the request used, and
    // the record of placed headers holds them in lower case. A new cookie is appended after "; "
    // to the existing header, and cookies are not recorded as placed headers.
    const Case cases[] = {
        {"header placed", {}, {InjectTarget::Header, "Authorization", "Bearer {{token}}"},
         {{"Authorization", "Bearer {{token}}"}}, {"authorization"}},
        {"own header wins", {{"Authorization", "mine"}}, {InjectTarget::Header, "Authorization", "Bearer {{token}}"},
         {{"Authorization", "mine"}}, {}},
        {"own header in other case wins", {{"authorization", "mine"}},
         {InjectTarget::Header, "Authorization", "Bearer {{token}}"}, {{"authorization", "mine"}}, {}},
        {"cookie added", {}, {InjectTarget::Cookie, "sid", "{{token}}"}, {{"Cookie", "sid={{token}}"}}, {}},
        {"cookie already named", {{"Cookie", "a=1; sid=x"}}, {InjectTarget::Cookie, "sid", "{{token}}"},
         {{"Cookie", "a=1; sid=x"}}, {}},
        {"cookie appended", {{"cookie", "a=1; sid=x"}}, {InjectTarget::Cookie, "token", "{{token}}"},
         {{"cookie", "a=1; sid=x; token={{token}}"}}, {}},
        {"variable places nothing", {}, {InjectTarget::Variable, "x", "{{token}}"}, {}, {}},
    };
    for (const Case& c : cases) {
        schema::Request request;
        request.headers = c.headers;
        // A fresh record for each case, so that it lists what this one call placed.
        protocol::PlacedCredentials placed;
        place_credential(request, c.inject, placed);
        EXPECT_EQ(request.headers, c.expected_headers) << c.what;
        EXPECT_EQ(placed.headers, c.placed_headers) << c.what;
    }
}

TEST(PlaceCredential, QueryEntryIsPlacedUnlessPresent) {
    schema::Request request;
    request.query = {{"key", "mine"}};
    protocol::PlacedCredentials placed;
    // The request already has key, so this call changes nothing and leaves no record; the next one
    // adds api_key. Both share one record, which is why it ends up with a single name.
    place_credential(request, {schema::InjectTarget::Query, "key", "{{token}}"}, placed);
    place_credential(request, {schema::InjectTarget::Query, "api_key", "{{token}}"}, placed);
    EXPECT_EQ(request.query, (schema::TextMap{{"api_key", "{{token}}"}, {"key", "mine"}}));
    EXPECT_EQ(placed.query, std::vector<std::string>{"api_key"});
}

// A 401 is enough by itself, while a 403 needs evidence of an expired token in its challenge
// header or near the start of its body. Other statuses do not count, even with a matching body.
TEST(ShouldReauthenticate, ReadsStatusChallengeAndTheBodysFirst4096Bytes) {
    struct Case {
        std::uint16_t status;
        schema::TextMap headers;
        std::string body;
        bool expected;
    };
    // The marker starts right after the 4096 bytes that are examined, so it must go unnoticed.
    const std::string late = std::string(4096, 'x') + "ExpiredToken";
    // Byte 4096 falls inside a two-byte character.
    const std::string split = std::string(4095, 'x') + "\xC3\xA9" + "ExpiredToken";
    // The challenge is matched without regard to case, but body markers are case-sensitive:
    // "expiredtoken" does not count. RequestExpired is 14 characters long, so after 4082 fillers
    // it ends exactly at byte 4096 and is still found.
    const Case cases[] = {
        {401, {}, "", true},
        {403, {{"WWW-Authenticate", R"(Bearer ERROR="INVALID_TOKEN")"}}, "", true},
        {403, {}, R"({"code":"ExpiredToken"})", true},
        {403, {}, "token_expired", true},
        {403, {}, "expiredtoken", false},
        {403, {}, late, false},
        {403, {}, split, false},
        {403, {}, std::string(4082, 'x') + "RequestExpired", true},
        {500, {}, "ExpiredToken", false},
        {200, {}, "", false},
    };
    for (const Case& c : cases) {
        EngineResponse response;
        response.status = c.status;
        response.headers = c.headers;
        response.body = c.body;
        // The failure message shows at most 40 characters of a body that can exceed 4096.
        EXPECT_EQ(should_reauthenticate(response), c.expected) << c.status << " " << c.body.substr(0, 40);
    }
}

// Replaces the scheme and host with the gateway and keeps what follows them.
TEST(RetargetOrigin, KeepsPathAndQueryUnderTheGateway) {
    struct Case {
        const char* url;
        const char* gateway;
        const char* expected;
    };
    const Case cases[] = {
        {"http://a:1/v1/x?q=1", "https://gw/base//", "https://gw/base/v1/x?q=1"},
        {"http://a:1", "https://gw/", "https://gw"},
        {"no-scheme/path", "https://gw", "https://gw"},
    };
    for (const Case& c : cases) {
        schema::Request request;
        request.url = c.url;
        EXPECT_EQ(retarget_origin(request, c.gateway).url, c.expected) << c.url;
    }
}

// Covers the body's own file and the files of its parts; a path that is already absolute stays as
// it is.
TEST(AbsolutizeBodyPaths, JoinsRelativePathsToTheWorkspaceOnly) {
    schema::Request request;
    request.body = schema::Body::text("", "");
    request.body->filePath = "data/a.json";
    request.body->parts = {schema::BodyPart{"f", {}, {}, "/abs/b.bin", {}, {}}, schema::BodyPart{"g", {}, {}, "c.txt", {}, {}}};
    // With no workspace there is nothing to join to, so this copy has to come back identical,
    // relative paths included.
    schema::Request untouched = request;
    absolutize_body_paths(untouched, std::nullopt);
    EXPECT_EQ(untouched, request);

    absolutize_body_paths(request, std::filesystem::path("/p"));
    EXPECT_EQ(request.body->filePath, "/p/data/a.json");
    EXPECT_EQ(request.body->parts[0].filePath, "/abs/b.bin");
    EXPECT_EQ(request.body->parts[1].filePath, "/p/c.txt");
}

// A file may be sent if it lies inside the project or if the user picked it for that same project.
// Paths that the body's kind does not read are not checked, so they cause no refusal.
TEST(RefuseUnpickedBodyFiles, OnlyFilesTheBodyReadsAreCheckedAndAPickLetsOneOutside) {
    const std::filesystem::path workspace = "/p";
    // A pick belongs to a pair of project and file, so the same file picked for /p is still
    // refused for /q.
    const schema::PickedFile picked = [&](const std::filesystem::path& project, const std::filesystem::path& file) {
        return project == workspace && file == "/home/u/picked.bin";
    };
    auto file_body = [](std::string path) { return schema::Body{"", "", schema::BodyKind::File, {}, std::move(path)}; };
    // Puts a harmless text part first, so the check has to look beyond the first part to find the
    // file.
    auto parts = [](schema::BodyPartKind kind, std::string path) {
        return schema::Body{"", "", schema::BodyKind::Multipart,
                            {schema::BodyPart{"a", schema::BodyPartKind::Text, "x", {}, {}, {}},
                             schema::BodyPart{"f", kind, {}, std::move(path), {}, {}}},
                            std::nullopt};
    };
    schema::Body text = schema::Body::text("", "");
    text.filePath = "/etc/passwd";  // a text body sends no file
    struct Case {
        const char* name;
        schema::Body body;
        std::optional<std::filesystem::path> workspace;
        // None here means the body is allowed.
        std::optional<std::string> refused;  // the path named in the refusal
    } cases[] = {
        {"file inside", file_body("data/a.bin"), workspace, std::nullopt},
        {"file climbing out", file_body("../secret.txt"), workspace, "../secret.txt"},
        {"file picked", file_body("/home/u/picked.bin"), workspace, std::nullopt},
        {"file not picked", file_body("/home/u/other.bin"), workspace, "/home/u/other.bin"},
        {"picked for another project", file_body("/home/u/picked.bin"), std::filesystem::path("/q"), "/home/u/picked.bin"},
        {"relative without a project", file_body("data/a.bin"), std::nullopt, "data/a.bin"},
        {"empty path, for the reader", file_body(""), workspace, std::nullopt},
        {"file part outside", parts(schema::BodyPartKind::File, "/etc/passwd"), workspace, "/etc/passwd"},
        {"text part naming a file", parts(schema::BodyPartKind::Text, "/etc/passwd"), workspace, std::nullopt},
        {"text body naming a file", text, workspace, std::nullopt},
    };
    for (const Case& c : cases) {
        schema::Request request;
        request.body = c.body;
        // The result is empty when everything is allowed and holds the error otherwise.
        auto refused = refuse_unpicked_body_files(request, c.workspace, picked);
        if (!c.refused) {
            EXPECT_FALSE(refused) << c.name << ": " << refused->display();
            continue;
        }
        // Stops the test here if there is no refusal, because the next line dereferences it.
        ASSERT_TRUE(refused) << c.name;
        // The message repeats the path as the request wrote it, not a resolved form, so the user
        // can recognise it.
        EXPECT_EQ(refused->display(), "body failed: " + *c.refused + " is outside the project; choose the file again to send it")
            << c.name;
    }
}

// Uses real files and a real symbolic link, because the check has to follow links to find where a
// path truly leads. An accepted path is also rewritten to its absolute form.
TEST(PlaceGrpcDescriptorFiles, ProtoAndDescriptorSetStayInsideTheProjectUnlessPicked) {
    namespace fs = std::filesystem;
    engine_testing::ScratchDir scratch;
    const fs::path project = scratch.path() / "project";
    // A sibling of the project folder, so that "../outside/b.proto" really leads to an existing
    // file.
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(project / "protos");
    fs::create_directories(outside);
    for (const fs::path& file : {project / "protos/a.proto", outside / "b.proto", outside / "picked.pb"})
        std::ofstream(file) << "syntax = \"proto3\";";
    // Gives a path that looks as if it were inside the project, linked/b.proto, while the file
    // itself lies outside.
    fs::create_directory_symlink(outside, project / "linked");
    const schema::PickedFile picked = [&](const fs::path& folder, const fs::path& file) {
        return folder == project && file == outside / "picked.pb";
    };
    struct Case {
        std::string named;
        // A path containing .. is refused even when it leads back inside, as
        // protos/../protos/a.proto does. An absolute path is accepted when it points into the
        // project.
        std::optional<std::string> placed;  // none: refused by name
    } cases[] = {
        {"protos/a.proto", (project / "protos/a.proto").string()},
        {(project / "protos/a.proto").string(), (project / "protos/a.proto").string()},
        {"protos/../protos/a.proto", std::nullopt},
        {"../outside/b.proto", std::nullopt},
        {(outside / "b.proto").string(), std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"linked/b.proto", std::nullopt},
        {(outside / "picked.pb").string(), (outside / "picked.pb").string()},
        {"linked/picked.pb", std::nullopt},  // a pick lends nothing to another road to the file
    };
    for (const Case& c : cases) {
        // Looping over pointers to members runs each case on both fields, so neither can drift to
        // a weaker rule than the other.
        for (auto field : {&schema::GrpcCall::protoPath, &schema::GrpcCall::descriptorSetPath}) {
            schema::Request request;
            request.grpc.emplace().*field = c.named;
            auto refused = place_grpc_descriptor_files(request, project, picked);
            if (!c.placed) {
                ASSERT_TRUE(refused) << c.named;
                EXPECT_EQ(refused->display(),
                          "gRPC failed: " + c.named + " is outside the project; choose the file again to send it");
                continue;
            }
            ASSERT_FALSE(refused) << c.named << ": " << refused->display();
            // A relative name is replaced by its full path in the project, so later steps do not
            // depend on the working directory.
            EXPECT_EQ((*request.grpc).*field, c.placed) << c.named;
        }
    }
    schema::Request blank;
    // A blank path is treated as unset: the field is cleared and not joined to the project folder.
    blank.grpc.emplace().protoPath = " ";
    EXPECT_FALSE(place_grpc_descriptor_files(blank, project, picked));
    EXPECT_EQ(blank.grpc->protoPath, std::nullopt) << "a blank path is the handler's to report";
}

TEST_F(EngineTest, ATranscodedGrpcRequestWithNoMatchingRouteGoesToTheTrimmedGateway) {
    schema::Request request;
    request.protocol = schema::Protocol::Grpc;
    // Transcoding needs the method's descriptors: a .proto that compiles.
    request.grpc.emplace().protoPath =
        (std::filesystem::path(std::getenv("MORVANE_SOURCE_DIR")) / "engine/tests/data/grpc/shelves.proto").string();
    request.routeMatcher = schema::RouteMatcherRef{"edge", std::nullopt, "https://gw/ "};
    routes->transcodes = true;
    // With no route matching, the transcoded path is placed directly under the gateway.
    routes->match = false;

    auto routed = engine->apply_route_matcher(request, matchers, {});
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->url, "https://gw/v1/things?x=1");
    EXPECT_EQ(routed->protocol, schema::Protocol::Http);

    // The earlier call returned its result separately, so request is still a gRPC request and can
    // be reused with another path.
    request.grpc->protoPath = "absent.proto";
    routed = engine->apply_route_matcher(request, matchers, {});
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->protocol, schema::Protocol::Grpc) << "a proto that does not compile leaves the plain rewrite";

    request.grpc->protoPath.reset();
    routed = engine->apply_route_matcher(request, matchers, {});
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->protocol, schema::Protocol::Grpc) << "without a proto the plain rewrite applies";
}

// An unknown matcher name is no error: routing succeeds and returns an equal request, its binding
// included.
TEST_F(EngineTest, ARouteMatcherNameNotInTheProjectLeavesTheRequestAlone) {
    auto request = get("/hello");
    request.routeMatcher = schema::RouteMatcherRef{"elsewhere", std::nullopt, std::nullopt};
    auto routed = engine->apply_route_matcher(request, matchers, {});
    ASSERT_TRUE(routed);
    EXPECT_EQ(*routed, request);
}

// A Langgraph request travels over plain HTTP. The /echo endpoint returns the headers it received
// as "Name: value" lines, so the response body shows what really went out.
TEST_F(EngineTest, SendsThroughHttpWithTheCredentialAndTheScriptLogs) {
    auto request = get("/echo");
    request.protocol = schema::Protocol::Langgraph;
    request.auth = provider("corp");
    request.headers = {{"X-Trace", "{{trace}}"}};
    request.scripts.emplace().pre = "p()";

    auto response = send(request, {"dev", {{"trace", "t-1"}}});

    ASSERT_TRUE(response) << response.error().display();
    EXPECT_NE(response->body.find("Authorization: Bearer stale\n"), std::string::npos) << response->body;
    EXPECT_NE(response->body.find("X-Trace: t-1\n"), std::string::npos);
    EXPECT_EQ(response->script_logs, (std::vector<protocol::ScriptLog>{{"pre", "pre run 1"}}));
}

// Checks the header rule over a real send: comparing names by exact case would add a second
// Authorization header beside the request's own.
TEST_F(EngineTest, AnOwnLowerCaseAuthorizationHeaderIsTheOnlyOneSent) {
    auto request = get("/echo");
    request.auth = provider("corp");
    request.headers = {{"authorization", "Basic mine"}};

    auto response = send(request);

    ASSERT_TRUE(response) << response.error().display();
    EXPECT_NE(response->body.find("authorization: Basic mine\n"), std::string::npos) << response->body;
    EXPECT_EQ(response->body.find("Bearer"), std::string::npos) << response->body;
}

// Covers the ways an expired token can show itself: a 401, a 403 with a challenge header and a 403
// with a marker in its body. Each time the engine invalidates the token, prepares the request
// again and sends it once more.
TEST_F(EngineTest, AnExpiredProviderTokenIsRenewedOnceAndRecorded) {
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"/token/401", 401}, {"/token/403-challenge", 403}, {"/token/403-body", 403}};
    for (const auto& [kind, first_status] : cases) {
        // A new authenticator per case starts again at "stale" with its counters at zero, and the
        // engine is rebuilt to use it.
        auth = std::make_shared<engine_testing::FakeAuthenticator>(log, std::vector<std::string>{"stale", "fresh"});
        EngineServices services;
        services.authenticator = auth;
        services.scripts = scripts;
        engine = std::make_unique<Engine>(io.get_executor(), services);
        // The script double outlives the loop, and its run numbers have to restart for each case
        // to end at "pre run 2".
        scripts->seen.clear();
        auto request = get(kind);
        request.auth = provider("corp");
        request.scripts.emplace().pre = "p()";

        auto response = send(request);

        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(response->status, 200) << kind;
        EXPECT_EQ(response->body, "welcome");
        ASSERT_TRUE(response->reauth) << kind;
        // The record keeps the status that set off the renewal, although the response itself
        // reports 200. The final true says that the retry succeeded.
        EXPECT_EQ(*response->reauth,
                  (protocol::ReauthRecord{"corp", "alice", first_status, 1500, 20, true}))
            << kind;
        // One resolve for each of the two preparations.
        EXPECT_EQ(auth->resolves, 2);
        EXPECT_EQ(response->script_logs, (std::vector<protocol::ScriptLog>{{"pre", "pre run 2"}}))
            << "the logs are those of the retried preparation";
    }
}

// With "stale" as the sole token the retry gets a 401 too. That second answer is returned as a
// normal response, marked as unresolved, and sets off no further round.
TEST_F(EngineTest, ARetryThatFailsAgainIsNotRetriedTwice) {
    auth = std::make_shared<engine_testing::FakeAuthenticator>(log, std::vector<std::string>{"stale"});
    EngineServices services;
    services.authenticator = auth;
    engine = std::make_unique<Engine>(io.get_executor(), services);
    auto request = get("/token/401");
    request.auth = provider("corp");

    auto response = send(request);

    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    ASSERT_TRUE(response->reauth);
    EXPECT_FALSE(response->reauth->resolved);
    EXPECT_EQ(response->reauth->triggeredBy, 401);
    EXPECT_EQ(auth->resolves, 2);
    EXPECT_EQ(auth->invalidations, 1);
}

// Renewal needs a provider token that can be dropped from the cache. In both halves there is none,
// so the 401 is handed back with no renewal record.
TEST_F(EngineTest, NoRetryForInlineCredentialsOrATokenNoLongerCached) {
    auto inline_request = get("/token/401");
    inline_request.auth = inline_auth();
    auto inline_response = send(inline_request);
    ASSERT_TRUE(inline_response);
    EXPECT_EQ(inline_response->status, 401);
    EXPECT_FALSE(inline_response->reauth);
    EXPECT_EQ(auth->invalidations, 0);

    // The double loses its token before the engine can invalidate it, so the engine finds nothing
    // to renew and does not try again.
    auth->forget_before_invalidation = true;
    auto request = get("/token/401");
    request.auth = provider("corp");
    auto response = send(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    EXPECT_FALSE(response->reauth);
    // The same authenticator served both sends, so a count of one also shows that the inline
    // request never asked it for a token.
    EXPECT_EQ(auth->resolves, 1);
}

// The refusal comes after preparation, which the single resolve and single script run prove.
TEST_F(EngineTest, AWebSocketRequestFailsAfterItsPreparation) {
    auto request = get("/echo");
    request.protocol = schema::Protocol::Websocket;
    request.auth = provider("corp");
    request.scripts.emplace().pre = "p()";

    auto response = send(request);

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().display(), "not implemented: websocket has no single-shot send; use open_duplex");
    EXPECT_EQ(auth->resolves, 1);
    EXPECT_EQ(scripts->seen.size(), 1u);
}

// First streams an ordinary request and checks that credentials and variables were filled in, then
// switches the same request through protocols that offer no response stream.
TEST_F(EngineTest, AStreamedSendIsPreparedLikeAnyOtherAndRefusesProtocolsWithoutAStream) {
    auto request = get("/echo");
    request.auth = provider("corp");
    request.headers = {{"X-Trace", "{{trace}}"}};
    request.scripts.emplace().pre = "p()";
    std::string text;
    std::vector<std::string> kinds;
    // Joins the chunks before anything is compared, as a header line could be split between two of
    // them. The lambda refers to text and kinds, which have to outlive the stream.
    auto sink = [&](const protocol::StreamEvent& event) {
        if (auto* chunk = std::get_if<protocol::StreamChunk>(&event)) text += chunk->data;
        kinds.push_back(std::holds_alternative<protocol::StreamOpen>(event)    ? "open"
                        : std::holds_alternative<protocol::StreamChunk>(event) ? "chunk"
                                                                               : "done");
        return true;
    };
    auto streamed = engine_testing::run(
        io, engine->send_streaming_with_settings(request, {"dev", {{"trace", "t-1"}}}, ctx, matchers, {}, sink));
    ASSERT_TRUE(streamed) << streamed.error().display();
    EXPECT_EQ(streamed.value(), protocol::StreamOutcome::Done);
    EXPECT_NE(text.find("Authorization: Bearer stale\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Trace: t-1\n"), std::string::npos) << text;
    EXPECT_EQ(kinds.front(), "open");
    EXPECT_EQ(kinds.back(), "done");

    const std::pair<schema::Protocol, const char*> refused[] = {
        {schema::Protocol::Grpc, "not implemented: use open_duplex for grpc streaming"},
        {schema::Protocol::Graphql, "not implemented: graphql has no streaming response"},
        {schema::Protocol::Websocket, "not implemented: use open_duplex for websocket"},
        {schema::Protocol::Mcp, "not implemented: mcp has no streaming response; use send"},
    };
    for (const auto& [protocol, display] : refused) {
        // Forgets the events of the previous run, so that an empty list afterwards proves a
        // refused protocol sent nothing to the sink, not even an open event.
        kinds.clear();
        request.protocol = protocol;
        auto result = engine_testing::run(io, engine->send_streaming_with_settings(request, {}, ctx, matchers, {}, sink));
        ASSERT_FALSE(result) << display;
        EXPECT_EQ(result.error().display(), display);
        EXPECT_TRUE(kinds.empty()) << display;
    }
}

// Although the request uses a provider, the post-script gets the caller's variables without the
// token. What it sets is returned with the response in script_vars.
TEST_F(EngineTest, ThePostScriptSeesTheCallersEnvironmentAndSetsTheResponsesVariables) {
    auto request = get("/hello");
    request.auth = provider("corp");
    request.scripts.emplace().post = "check()";
    scripts->sets = {{"seen", "yes"}};

    auto response = send(request, {"dev", {{"base", "b"}}});

    ASSERT_TRUE(response) << response.error().display();
    ASSERT_EQ(scripts->seen.size(), 1u);
    EXPECT_EQ(scripts->seen[0].variables, (schema::TextMap{{"base", "b"}})) << "no credential variables";
    // The script receives the finished response as JSON, along with the request that led to it.
    EXPECT_NE(scripts->seen[0].response_json->find("\"status\":200"), std::string::npos);
    EXPECT_TRUE(scripts->seen[0].request_json);
    EXPECT_EQ(response->script_vars, (schema::TextMap{{"seen", "yes"}}));
    EXPECT_EQ(response->script_logs, (std::vector<protocol::ScriptLog>{{"post", "post run 1"}}));
}

// A request without scripts of its own uses the collection's post-script, and its failure turns an
// answered request into an error.
TEST_F(EngineTest, AFailingPostScriptFailsTheSendAndABlankOwnPostSwitchesTheCollectionsOff) {
    auto request = get("/hello");
    SendLayers layers;
    layers.scripts.emplace().post = "collection()";
    scripts->fail = "post";
    auto failed = send(request, {}, layers);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<EngineError::Script>());

    // The double is still set to fail on post, so success here proves that no post-script ran: a
    // blank one counts as the request's own choice and hides the collection's.
    request.scripts.emplace().post = "  ";
    auto sent = send(request, {}, layers);
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(sent->status, 200);
}

// With no services supplied, a plain request still works, and one that needs credentials gets an
// error naming what cannot be resolved.
TEST(EngineWithoutServices, SendsPlainRequestsAndNamesWhatIsMissingForOthers) {
    TestServer server;
    asio::io_context io;
    Engine engine(io.get_executor());
    auto run = [&](schema::Request request) {
        return engine_testing::run(io, engine.send_with_settings(request, {}, {}, {}, {}));
    };
    schema::Request plain;
    plain.url = server.url("/hello");
    auto ok = run(plain);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->body, "hello");

    struct Case {
        std::function<void(schema::Request&)> change;
        const char* message;
    };
    // Each change is applied to a fresh copy of the plain request, so one case cannot affect the
    // next.
    const Case cases[] = {
        {[](schema::Request& r) { r.auth = provider("corp"); },
         "not implemented: credentials of auth providers cannot be resolved yet"},
        {[](schema::Request& r) { r.auth = inline_auth(); }, "not implemented: inline credentials cannot be resolved yet"},
        {[](schema::Request& r) { r.protocol = schema::Protocol::Grpc; }, "gRPC failed: request is missing gRPC call details"},
    };
    for (const Case& c : cases) {
        schema::Request request = plain;
        c.change(request);
        auto result = engine_testing::run(
            io, engine.send_with_settings(request, {}, {}, {schema::RouteMatcher{"edge", {}, {}, {}, {}}}, {}));
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().display(), c.message);
    }
    // Scripts run in the engine's own sandbox when no runner is given.
    schema::Request scripted = plain;
    // The script is just the name x, which is undefined, so evaluating it raises a ReferenceError.
    scripted.scripts.emplace().pre = "x";
    auto failed = run(scripted);
    ASSERT_FALSE(failed);
    // rfind with position 0 tests for a prefix, so whatever the script engine adds after this text
    // does not matter.
    EXPECT_EQ(failed.error().display().rfind("script failed: pre-request script: ReferenceError: 'x' is not defined", 0), 0u);
}

// Uses the engine's own route matching with a small Kong configuration in place of a double.
TEST(EngineWithoutServices, SendsARequestBoundToARouteMatcherThroughTheGatewayPath) {
    TestServer server;
    asio::io_context io;
    Engine engine(io.get_executor());
    schema::Request request;
    request.url = server.url("/svc/hello");
    request.routeMatcher = schema::RouteMatcherRef{"edge", {}, {}};
    // The service's base path /svc is published at /, so /svc/hello becomes /hello, which the
    // server answers. The binding names no gateway, so the request stays on the test server's
    // address.
    const schema::RouteMatcher edge{"edge", schema::RouteMatcherKind::Kong,
                                    "services:\n- name: up\n  url: http://up/svc\n  routes:\n  - paths: [/]\n", {}, {}};
    auto sent = engine_testing::run(io, engine.send_with_settings(request, {}, {}, {edge}, {}));
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(sent->body, "hello");
}
