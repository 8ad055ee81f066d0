/*
 * Checks how send settings are layered and how the CA bundle path among them is placed.
 * `EffectiveSettings::resolve` takes the request's settings first, then the collection's, then the
 * provider's, then the global options, and keeps beside a value the source it came from.
 * `place_paths` runs on that result and either rewrites the CA bundle path against the workspace
 * or records a refusal. `write_json` and `origin_text` turn the outcome into text. Most tests work
 * on plain values; the last sends a request through a real engine to a local server.
 */
#include <gtest/gtest.h>

#include <morvane/engine/engine.hpp>
#include <morvane/engine/settings/effective_settings.hpp>

#include "support/engine_doubles.hpp"
#include "support/peers.hpp"
#include "support/test_server.hpp"

using namespace morvane;
using namespace morvane::engine::settings;

namespace {

// Sets the timeout alone, so every other key of the layer stays unset and falls through to the
// next one. A timeout of 0 still counts as set.
schema::SendSettings with_timeout(std::uint64_t ms) {
    schema::SendSettings s;
    s.timeoutMs = ms;
    return s;
}

}  // namespace

// With no request settings and empty layers, the 700 set here and the untouched defaults, such as
// 10 redirects, are both reported as global.
TEST(EffectiveSettings, NothingLayeredTakesEveryValueFromTheGlobalOptions) {
    SendOptions global;
    global.timeoutMs = 700;
    auto e = EffectiveSettings::resolve(std::nullopt, {}, global);
    EXPECT_EQ(e.timeoutMs, (Sourced<std::uint64_t>{700, SettingSource::Global, std::nullopt}));
    EXPECT_EQ(e.maxRedirects.value, 10u);
    EXPECT_EQ(e.httpVersion.source, SettingSource::Global);
    EXPECT_FALSE(e.proxy || e.tls || e.grpc);
    // Comparing the whole dump pins the key order as well as the values. The unset proxy, tls and
    // grpc records leave no key at all, and the last two keys are bare booleans with no source.
    EXPECT_EQ(write_json(e).dump(),
              R"({"timeoutMs":{"value":700,"source":"global"},"insecure":{"value":false,"source":"global"},)"
              R"("followRedirects":{"value":true,"source":"global"},"maxRedirects":{"value":10,"source":"global"},)"
              R"("maxResponseBytes":{"value":0,"source":"global"},"httpVersion":{"value":"auto","source":"global"},)"
              R"("cookies":true,"strictVariables":false})");
}

// The request's timeout of 0 beats 5000 and 9000, and the collection's 3 redirects beat the
// provider's 4. The collection leaves `insecure` unset, so that key alone reaches the provider.
// Each key is therefore settled separately, and a layer's name travels with the values it
// supplies.
TEST(EffectiveSettings, TheFirstLayerThatSetsAKeyWinsEvenWithZeroOrFalse) {
    SendLayers layers;
    layers.collection = with_timeout(5000);
    layers.collection->followRedirects = false;
    layers.collection->maxRedirects = 3;
    layers.collectionName = "orders";
    layers.provider = with_timeout(9000);
    layers.provider->maxRedirects = 4;
    layers.provider->insecure = true;
    layers.providerName = "idp";
    auto e = EffectiveSettings::resolve(with_timeout(0), layers, SendOptions{});
    EXPECT_EQ(e.timeoutMs, (Sourced<std::uint64_t>{0, SettingSource::Request, std::nullopt}));
    EXPECT_EQ(e.followRedirects, (Sourced<bool>{false, SettingSource::Collection, "orders"}));
    EXPECT_EQ(e.maxRedirects, (Sourced<std::uint32_t>{3, SettingSource::Collection, "orders"}));
    EXPECT_EQ(e.insecure, (Sourced<bool>{true, SettingSource::Provider, "idp"}));
    EXPECT_EQ(e.followRedirects.origin(), "collection orders");
}

// Both the request and the provider carry a tls record. The result must equal the request's, with
// none of the provider's certificate, key or CA path filling its unset fields.
TEST(EffectiveSettings, RecordsAreTakenWholeFromTheFirstLayerThatHasOne) {
    schema::SendSettings request;
    request.tls = schema::TlsSettings{};
    request.tls->useOsTrustStore = true;
    SendLayers layers;
    layers.provider = schema::SendSettings{};
    layers.provider->tls = schema::TlsSettings{"cert", "key", "/ca.pem", false};
    layers.provider->proxy = schema::ProxySettings{"http://proxy:3128", std::nullopt, std::nullopt};
    SendOptions global;
    global.grpc = schema::GrpcSettings{};
    auto e = EffectiveSettings::resolve(request, layers, global);
    ASSERT_TRUE(e.tls);
    EXPECT_EQ(e.tls->value, request.tls);
    EXPECT_EQ(e.tls->source, SettingSource::Request);
    ASSERT_TRUE(e.proxy);
    EXPECT_EQ(e.proxy->source, SettingSource::Provider);
    ASSERT_TRUE(e.grpc);
    EXPECT_EQ(e.grpc->source, SettingSource::Global);
    const auto json = write_json(e);
    // Fields left unset inside a record are omitted from its JSON too.
    EXPECT_EQ(json["tls"].dump(), R"({"value":{"useOsTrustStore":true},"source":"request"})");
    EXPECT_EQ(json["proxy"]["value"]["url"], "http://proxy:3128");
}

// Both flags are set to the opposite of their defaults, so a result that ignored the global
// options would fail.
TEST(EffectiveSettings, CookiesAndStrictVariablesComeOnlyFromTheGlobalOptions) {
    SendOptions global;
    global.cookies = false;
    global.strictVariables = true;
    auto e = EffectiveSettings::resolve(schema::SendSettings{}, {}, global);
    EXPECT_FALSE(e.cookies);
    EXPECT_TRUE(e.strictVariables);
    EXPECT_TRUE(write_json(e)["cookies"].is_boolean());
}

// A name shows only for a collection or a provider; for the request and the global settings it is
// ignored even when given.
TEST(EffectiveSettings, OriginTexts) {
    struct Case { SettingSource source; std::optional<std::string> name; const char* text; };
    const Case cases[] = {
        {SettingSource::Request, std::nullopt, "this request"},
        {SettingSource::Request, "x", "this request"},
        {SettingSource::Collection, "orders", "collection orders"},
        {SettingSource::Collection, std::nullopt, "collection defaults"},
        {SettingSource::Provider, "idp", "provider idp"},
        {SettingSource::Provider, std::nullopt, "provider"},
        {SettingSource::Global, "x", "global settings"},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_text(c.source, c.name), c.text) << c.text;
}

// Only a relative, non-empty path is joined to the workspace. An empty one stays empty instead of
// turning into the workspace directory itself, and without a workspace the path is kept as
// written. The absolute path outside the workspace is accepted here, because it comes from the
// global options.
TEST(EffectiveSettings, RelativeCaBundlePathsAreTakenAgainstTheWorkspace) {
    struct Case { std::optional<std::string> path; std::optional<std::filesystem::path> workspace; std::optional<std::string> expected; };
    const Case cases[] = {
        {"certs/ca.pem", "/projects/shop", "/projects/shop/certs/ca.pem"},
        {"/etc/ca.pem", "/projects/shop", "/etc/ca.pem"},
        {"certs/ca.pem", std::nullopt, "certs/ca.pem"},
        {std::nullopt, "/projects/shop", std::nullopt},
        {"", "/projects/shop", ""},
    };
    for (const auto& c : cases) {
        SendOptions global;
        global.tls = schema::TlsSettings{};
        global.tls->caBundlePath = c.path;
        auto e = EffectiveSettings::resolve(std::nullopt, {}, global);
        e.place_paths(c.workspace, {});
        EXPECT_EQ(e.tls->value.caBundlePath, c.expected);
    }
}

// Unlike a global path, one that comes from a request, collection or provider must lie inside the
// project or have been picked by the user for that project.
TEST(EffectiveSettings, ADocumentsCaBundleIsTakenOnlyInsideTheProjectOrPicked) {
    morvane::engine::testing::ScratchDir dir;
    const std::filesystem::path project = dir.path() / "p";
    std::filesystem::create_directories(project / "certs");
    std::filesystem::create_directories(dir.path() / "elsewhere");
    morvane::engine::testing::write_text((project / "certs" / "ca.pem").string(), "pem");
    const std::string existing = dir.file("elsewhere/ca.pem"), missing = dir.file("elsewhere/none.pem"),
                      picked_file = dir.file("elsewhere/picked.pem");
    morvane::engine::testing::write_text(existing, "pem");
    // A pick holds for one pair of project and file, so both must match.
    const schema::PickedFile picked = [&](const std::filesystem::path& p, const std::filesystem::path& file) {
        return p == project && file == picked_file;
    };
    // "climbing out" reaches the same file as `existing`, through a path that starts in the
    // project, so comparing the joined text's prefix would not be enough. With no project there is
    // nothing to be inside of, and even a relative path is refused.
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::filesystem::path> workspace;
        std::optional<std::string> placed;  // none: refused
    } cases[] = {
        {"inside", "certs/ca.pem", project, (project / "certs" / "ca.pem").string()},
        {"absolute inside", (project / "certs" / "ca.pem").string(), project, (project / "certs" / "ca.pem").string()},
        {"picked", picked_file, project, picked_file},
        {"an existing file outside", existing, project, std::nullopt},
        {"a missing file outside", missing, project, std::nullopt},
        {"climbing out", "../elsewhere/ca.pem", project, std::nullopt},
        {"no project", "certs/ca.pem", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        for (const SettingSource source : {SettingSource::Request, SettingSource::Collection, SettingSource::Provider}) {
            schema::SendSettings document;
            document.tls = schema::TlsSettings{};
            document.tls->caBundlePath = c.path;
            SendLayers layered;
            // Only one place holds the document's settings in each round, so the resolved tls
            // record has exactly the source under test.
            if (source == SettingSource::Collection) layered.collection = document;
            if (source == SettingSource::Provider) layered.provider = document;
            auto e = EffectiveSettings::resolve(source == SettingSource::Request ? std::optional(document) : std::nullopt,
                                                layered, SendOptions{});
            e.place_paths(c.workspace, picked);
            if (c.placed) {
                EXPECT_EQ(e.caBundleRefused, std::nullopt) << c.what;
                EXPECT_EQ(e.tls->value.caBundlePath, c.placed) << c.what;
            } else {
                // The same text whether or not the file is there.
                EXPECT_EQ(e.caBundleRefused, "CA bundle " + c.path + " is outside the project") << c.what;
            }
        }
    }
}

// The empty path is followed through a whole send with a workspace set: if it were refused or
// joined to the directory, the request could fail before reaching the server.
TEST(EffectiveSettings, AnEmptyCaBundlePathInAWorkspaceStillSends) {
    morvane::engine::testing::TestServer server;
    boost::asio::io_context io;
    morvane::engine::Engine engine{io.get_executor()};
    schema::Request request;
    request.url = server.url("/hello");
    request.settings.emplace().tls = schema::TlsSettings{};
    request.settings->tls->caBundlePath = "";
    morvane::engine::SendCtx ctx;
    ctx.workspace = std::filesystem::temp_directory_path();
    auto response = morvane::engine::testing::run(io, engine.send_with_settings(request, {}, ctx, {}, {}));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->body, "hello");
}
