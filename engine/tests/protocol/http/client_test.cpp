#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <morvane/engine/protocol/http/http_protocol.hpp>

using namespace morvane;
using namespace morvane::engine;
using namespace morvane::engine::protocol::http;

namespace {

settings::EffectiveSettings with(const schema::SendSettings& own) {
    return settings::EffectiveSettings::resolve(own, {}, settings::SendOptions{});
}

schema::SendSettings tls(schema::TlsSettings record) {
    schema::SendSettings s;
    s.tls = std::move(record);
    return s;
}

schema::SendSettings proxy(schema::ProxySettings record) {
    schema::SendSettings s;
    s.proxy = std::move(record);
    return s;
}

// A file in the system's temporary folder, removed when the test ends, also when it fails.
struct TempFile {
    TempFile(const std::string& name, const std::string& text)
        : path((std::filesystem::temp_directory_path() / fmt::format("morvane-{}-{}", ::getpid(), name)).string()) {
        std::ofstream(path) << text;
    }
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string path;
};

}  // namespace

TEST(BuildClient, SettingsThatCannotBeUsedFailWithTheirTransportError) {
    const TempFile not_pem_file("not-pem.crt", "just text\n");
    const std::string& not_pem = not_pem_file.path;
    struct Case { schema::SendSettings settings; schema::TextMap secrets; std::string message; };
    const Case cases[] = {
        {tls({std::nullopt, std::nullopt, "/nonexistent/ca.pem", std::nullopt}), {},
         "transport setup failed: cannot read CA bundle /nonexistent/ca.pem: No such file or directory"},
        {tls({"cert", std::nullopt, std::nullopt, std::nullopt}), {{"cert", "x"}, {"key", "y"}},
         "transport setup failed: mTLS needs both tls.clientCertRef and tls.clientKeyRef \u2014 one was set without the other"},
        {tls({std::nullopt, "key", std::nullopt, std::nullopt}), {{"key", "y"}},
         "transport setup failed: mTLS needs both tls.clientCertRef and tls.clientKeyRef \u2014 one was set without the other"},
        {tls({"cert", "key", std::nullopt, std::nullopt}), {{"key", "y"}},
         "transport setup failed: tls.clientCertRef references the secret \"cert\", which the host did not provide \u2014 "
         "add it to the keychain (or check the reference name)"},
        {proxy({"http://127.0.0.1:1", std::nullopt, schema::ProxyAuth{"u", "proxy-pw"}}), {},
         "transport setup failed: proxy.auth.passwordRef references the secret \"proxy-pw\", which the host did not "
         "provide \u2014 add it to the keychain (or check the reference name)"},
        {proxy({"socks5://127.0.0.1:1\\@127.0.0.2:2", std::nullopt, std::nullopt}), {},
         "transport setup failed: proxy URL \"socks5://•••@127.0.0.2:2\" is not usable: the authority "
         "\"•••@127.0.0.2:2\" holds a backslash"},
        {proxy({"http://a@b@127.0.0.1:8080", std::nullopt, std::nullopt}), {},
         "transport setup failed: proxy URL \"http://•••@127.0.0.1:8080\" is not usable: the authority "
         "\"•••@127.0.0.1:8080\" holds more than one \"@\""},
    };
    for (const auto& c : cases) {
        auto built = build_client(with(c.settings), c.secrets, nullptr);
        ASSERT_FALSE(built) << c.message;
        EXPECT_TRUE(built.error().is<EngineError::Transport>());
        EXPECT_EQ(built.error().display(), c.message);
    }

    struct Prefix { schema::SendSettings settings; schema::TextMap secrets; std::string prefix; };
    const Prefix prefixes[] = {
        {tls({std::nullopt, std::nullopt, not_pem, std::nullopt}), {},
         fmt::format("transport setup failed: CA bundle {} is not valid PEM: ", not_pem)},
        {tls({"cert", "key", std::nullopt, std::nullopt}), {{"cert", ""}, {"key", "not a key"}},
         "transport setup failed: client certificate is not usable: "},
        {proxy({"::not a url", std::nullopt, std::nullopt}), {}, "transport setup failed: proxy URL \"::not a url\" is not usable: "},
        {proxy({"ftp://127.0.0.1:21", std::nullopt, std::nullopt}), {},
         "transport setup failed: proxy URL \"ftp://127.0.0.1:21\" is not usable: "},
    };
    for (const auto& c : prefixes) {
        auto built = build_client(with(c.settings), c.secrets, nullptr);
        ASSERT_FALSE(built) << c.prefix;
        EXPECT_TRUE(built.error().display().starts_with(c.prefix)) << built.error().display();
    }
}

TEST(BuildClient, AnEmptyCaBundlePathAddsNothingAndDoesNotFail) {
    EXPECT_TRUE(build_client(with(tls({std::nullopt, std::nullopt, "", std::nullopt})), {}, nullptr));
    EXPECT_FALSE(builtin_roots_pem().empty());
}

TEST(ClientKey, EmbeddedSecretValuesTellKeysApart) {
    auto settings = with(tls({"cert", "key", "/ca.pem", true}));
    auto a = ClientKey::of(settings, {{"cert", "c1"}, {"key", "k"}}, true);
    EXPECT_EQ(a, ClientKey::of(settings, {{"cert", "c1"}, {"key", "k"}, {"unrelated", "x"}}, true));
    EXPECT_NE(a, ClientKey::of(settings, {{"cert", "c2"}, {"key", "k"}}, true));
    EXPECT_NE(a, ClientKey::of(settings, {{"cert", "c1"}, {"key", "k"}}, false));
    EXPECT_TRUE(a.use_os_trust_store);
}

class ClientCacheTest : public ::testing::Test {
protected:
    schema::Request request;
    boost::asio::io_context io;
    HttpProtocol protocol{io.get_executor()};

    ClientPtr client(const schema::SendSettings& own, const schema::TextMap& secrets = {}) {
        auto chosen = protocol.client_for(request, protocol.unlayered(own), secrets);
        EXPECT_TRUE(chosen) << chosen.error().display();
        return chosen ? chosen.value() : nullptr;
    }
};

TEST_F(ClientCacheTest, GlobalSettingsShareTheDefaultClients) {
    EXPECT_EQ(client({}), client({}));
    EXPECT_TRUE(client({})->carries_jar());
    request.useCookieJar = false;
    EXPECT_FALSE(client({})->carries_jar());
    EXPECT_EQ(protocol.cached_clients(), 0u);
}

TEST_F(ClientCacheTest, ARequestSettingEvenTheDefaultValueGetsACachedClient) {
    schema::SendSettings own;
    own.followRedirects = true;
    auto first = client(own);
    EXPECT_EQ(protocol.cached_clients(), 1u);
    EXPECT_EQ(client(own), first);
    EXPECT_NE(client({}), first);
}

TEST_F(ClientCacheTest, TheLeastRecentlyUsedOfNineConfigurationsIsEvicted) {
    auto settings_for = [](std::uint32_t n) {
        schema::SendSettings own;
        own.maxRedirects = n;
        return own;
    };
    auto first = client(settings_for(0));
    for (std::uint32_t n = 1; n < 8; ++n) client(settings_for(n));
    EXPECT_EQ(client(settings_for(0)), first) << "used again: moved to the front";
    client(settings_for(8));
    EXPECT_EQ(protocol.cached_clients(), HttpProtocol::client_cache_size);
    EXPECT_EQ(client(settings_for(0)), first);
    auto evicted_then_rebuilt = client(settings_for(1));
    EXPECT_EQ(protocol.cached_clients(), HttpProtocol::client_cache_size);
    EXPECT_NE(evicted_then_rebuilt, nullptr);

    protocol.set_options({});
    EXPECT_EQ(protocol.cached_clients(), 0u);
}

TEST_F(ClientCacheTest, GlobalProxyOrTlsTakeTheCachePathAndFailureIsNeverCached) {
    settings::SendOptions options;
    options.tls = schema::TlsSettings{"cert", "key", std::nullopt, std::nullopt};
    protocol.set_options(options);
    auto missing = protocol.client_for(request, protocol.unlayered(std::nullopt), {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<EngineError::Transport>());
    EXPECT_EQ(protocol.cached_clients(), 0u);
}

// The settings of a send without its own are kept between sends: each change of the options
// must replace them, and a request's own settings still go over the options of the moment.
TEST_F(ClientCacheTest, SettingsOfASendWithoutItsOwnFollowEveryChangeOfTheOptions) {
    settings::SendOptions slow;
    slow.timeoutMs = 1234;
    slow.maxResponseBytes = 7;
    slow.followRedirects = false;
    settings::SendOptions proxied;
    proxied.proxy = schema::ProxySettings{"http://127.0.0.1:9", std::nullopt, std::nullopt};
    proxied.insecure = true;
    schema::SendSettings own;
    own.timeoutMs = 5;
    const std::vector<settings::SendOptions> changes = {slow, proxied, {}, slow};
    for (const settings::SendOptions& options : changes) {
        protocol.set_options(options);
        EXPECT_EQ(protocol.unlayered(std::nullopt), settings::EffectiveSettings::resolve(std::nullopt, {}, options));
        EXPECT_EQ(protocol.unlayered(own), settings::EffectiveSettings::resolve(own, {}, options));
    }
}

TEST(HttpClient, EveryTransferItConfiguresIsHttpOrHttpsOnly) {
    const TempFile local("local.txt", "local secret");
    const std::string& path = local.path;
    auto client = build_client(with({}), {}, nullptr);
    ASSERT_TRUE(client) << client.error().display();
    for (const std::string& url : {"file://" + path, std::string("dict://127.0.0.1:1/d:x")}) {
        CURL* easy = curl_easy_init();
        (*client)->apply(easy);
        std::string body;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
        EXPECT_EQ(curl_easy_perform(easy), CURLE_UNSUPPORTED_PROTOCOL) << url;
        EXPECT_TRUE(body.empty()) << url;
        curl_easy_cleanup(easy);
    }
}

TEST(RefusedScheme, NamesOnlySchemesOtherThanHttpAndHttps) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://a/x", std::nullopt}, {"HTTPS://a/x", std::nullopt}, {"example.org/x", std::nullopt},
        {"File:///etc/passwd", "file"}, {"gopher://a/", "gopher"}, {"ws://a/", "ws"},
        {"httpsx://a/", "httpsx"}, {"http+unix://a/", "http+unix"},
    };
    for (const auto& [url, scheme] : cases) EXPECT_EQ(refused_scheme(url), scheme) << url;
}
