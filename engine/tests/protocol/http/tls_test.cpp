/*
 * Sends requests over TLS to an nginx peer, and over plain HTTP/2 to nghttpd, and checks which
 * server certificates are accepted, which client identity is presented and which HTTP version is
 * spoken. The suite set-up makes the certificates, starts nginx with them and builds a hashed CA
 * folder that the protocol is given as its operating system store. Tests describe their trust
 * through settings, pass them to the send helper and read the answer, whose body names the version
 * or the client's subject. The peers are shared by the suite, while the io_context and the
 * protocol are new for each test, so what one send leaves behind for the next shows only within a
 * test.
 */
#include <gtest/gtest.h>

#include <morvane/engine/protocol/http/http_protocol.hpp>

#include "support/peers.hpp"
#include "support/run_send.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using namespace morvane::engine::protocol;
namespace engine_testing = morvane::engine::testing;

namespace {

// One nginx for the whole suite: certificates and start-up are the slow part.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new engine_testing::ScratchDir;
        certificates = new engine_testing::TestCertificates(*dir);
        // Stays null if the certificates could not be made; SetUp then fails each test before its
        // body can use the pointer.
        if (certificates->made) nginx = new engine_testing::NginxPeer(*dir, *certificates);
        // A folder of hashed certificate links, as the operating system keeps its store.
        std::filesystem::create_directories(dir->path() / "os-store");
        std::filesystem::copy_file(certificates->ca, dir->path() / "os-store" / "test-ca.pem");
        // OpenSSL finds a CA in a folder through links named after a hash of its subject, so the
        // copied PEM file alone would not be found.
        hashed = engine_testing::run_command(fmt::format("openssl rehash '{}'", (dir->path() / "os-store").string()));
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: nginx goes before the certificates and the folder it was
        // started with.
        delete nginx;
        delete certificates;
        delete dir;
    }
    // A fatal failure here makes googletest skip the test body, so the tests use nginx and
    // certificates without checking them.
    void SetUp() override {
        ASSERT_TRUE(certificates->made) << "openssl could not make the test certificates";
        ASSERT_TRUE(nginx && nginx->running()) << engine_testing::read_text(dir->file("error.log"));
        ASSERT_TRUE(hashed);
    }

    // `secrets` maps names to PEM text. The settings hold only the names, so a secret that no
    // setting refers to is merely on offer.
    engine_testing::SendResult send(const std::string& url, schema::SendSettings own, schema::TextMap secrets = {}) {
        schema::Request request;
        request.url = url;
        request.settings = std::move(own);
        return *engine_testing::run_send(io, protocol.send_with(request, protocol.unlayered(request.settings), secrets));
    }

    static inline engine_testing::ScratchDir* dir = nullptr;
    static inline engine_testing::TestCertificates* certificates = nullptr;
    static inline engine_testing::NginxPeer* nginx = nullptr;
    static inline bool hashed = false;
    asio::io_context io;
    // Built with the fixture, before SetUp runs, so it relies on SetUpTestSuite having created
    // `dir`. Naming the test folder keeps the result from depending on the certificates of the
    // machine.
    http::HttpProtocol protocol{io.get_executor(), http::TrustStoreLocation{(dir->path() / "os-store").string()}};
};

// Sets only the trust side; a test that presents a client certificate fills in the two references
// afterwards. An unset os_store differs from false: one says nothing, the other refuses the store.
schema::SendSettings tls(std::optional<std::string> ca, std::optional<bool> os_store = std::nullopt) {
    schema::SendSettings s;
    s.tls = schema::TlsSettings{std::nullopt, std::nullopt, std::move(ca), os_store};
    return s;
}

}  // namespace

TEST_F(TlsTest, ServerCertificatesAreTrustedOnlyThroughTheConfiguredRoots) {
    struct Case { const char* name; schema::SendSettings settings; std::optional<std::string> body; };
    schema::SendSettings insecure;
    insecure.insecure = true;
    schema::SendSettings http1 = tls(certificates->ca);
    http1.httpVersion = schema::HttpVersion::Http1;
    // All rows go to the same server, so the settings alone decide. A row without a body expects
    // the send to fail; the others expect the version nginx saw, HTTP/2.0 where the client leaves
    // the choice open and HTTP/1.1 where it is held to that.
    const Case cases[] = {
        {"built-in roots only", {}, std::nullopt},
        {"an empty CA path", tls(""), std::nullopt},
        {"OS store not asked for", tls(std::nullopt, false), std::nullopt},
        {"extra CA bundle, HTTP/2 negotiated", tls(certificates->ca), "tls HTTP/2.0\n"},
        {"OS trust store", tls(std::nullopt, true), "tls HTTP/2.0\n"},
        {"HTTP/1.1 only", http1, "tls HTTP/1.1\n"},
        {"insecure", insecure, "tls HTTP/2.0\n"},
    };
    for (const auto& c : cases) {
        auto result = send(nginx->tls_origin() + "/", c.settings);
        if (c.body) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().display();
            EXPECT_EQ(result->body, *c.body) << c.name;
            EXPECT_TRUE(result->timings->connectMs) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_TRUE(result.error().is<EngineError::Http>()) << c.name;
        }
    }
}

// Sends reuse pooled easy handles, some without a reset: what one trusted or presented, or
// which version it spoke, must not reach the send after it.
TEST_F(TlsTest, ASendTrustsAndPresentsOnlyWhatItsOwnSettingsSay) {
    schema::SendSettings insecure;
    insecure.insecure = true;
    schema::SendSettings http1 = tls(certificates->ca);
    http1.httpVersion = schema::HttpVersion::Http1;
    schema::SendSettings identity = tls(certificates->ca);
    identity.tls->clientCertRef = "client-cert";
    identity.tls->clientKeyRef = "client-key";
    // Both sends are given these secrets, so if the second presents no certificate, that is
    // because its settings name none.
    const schema::TextMap secrets{{"client-cert", engine_testing::read_text(certificates->client_cert)},
                                  {"client-key", engine_testing::read_text(certificates->client_key)}};
    struct Case {
        const char* name;
        schema::SendSettings first;
        schema::SendSettings then;
        std::string origin;
        std::optional<std::string> body;  // none: the second send fails
    };
    // In each row `first` leaves behind what `then` must not inherit. In the last one the second
    // send trusts the server but has no identity: nginx's 400 shows that the earlier certificate
    // was not presented again.
    const Case cases[] = {
        {"insecure, then the built-in roots", insecure, {}, nginx->tls_origin(), std::nullopt},
        {"a CA bundle, then the built-in roots", tls(certificates->ca), {}, nginx->tls_origin(), std::nullopt},
        {"the OS store, then the built-in roots", tls(std::nullopt, true), {}, nginx->tls_origin(), std::nullopt},
        {"a CA bundle, twice", tls(certificates->ca), tls(certificates->ca), nginx->tls_origin(), "tls HTTP/2.0\n"},
        {"HTTP/1.1 only, then any version", http1, tls(certificates->ca), nginx->tls_origin(), "tls HTTP/2.0\n"},
        {"a client certificate, then none", identity, tls(certificates->ca), nginx->mtls_origin(), "<400>"},
    };
    for (const auto& c : cases) {
        auto first = send(c.origin + "/", c.first, secrets);
        ASSERT_TRUE(!first || first->status == 200) << c.name;
        auto then = send(c.origin + "/", c.then, secrets);
        if (!c.body) {
            EXPECT_FALSE(then) << c.name;
            continue;
        }
        ASSERT_TRUE(then) << c.name << ": " << then.error().display();
        // Folds a status other than 200 into the text, so a 400 reads "<400>" and one column
        // covers both kinds of answer.
        EXPECT_EQ(then->status == 200 ? then->body : fmt::format("<{}>", then->status), *c.body) << c.name;
    }
}

TEST_F(TlsTest, ClientCertificatesFromSecretsOpenTheMutualTlsServer) {
    schema::SendSettings own = tls(certificates->ca);
    own.tls->clientCertRef = "client-cert";
    own.tls->clientKeyRef = "client-key";
    // Without its final line feeds the certificate would run into the key's BEGIN line if the two
    // were simply joined, and PEM needs that marker on a line of its own.
    std::string cert = engine_testing::read_text(certificates->client_cert);
    while (!cert.empty() && cert.back() == '\n') cert.pop_back();  // a line feed is put between them
    auto result = send(nginx->mtls_origin() + "/", own,
                       {{"client-cert", cert}, {"client-key", engine_testing::read_text(certificates->client_key)}});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "mtls CN=client\n");

    // The handshake itself succeeds without a client certificate, so this is a successful send
    // with status 400 and not an error.
    auto without = send(nginx->mtls_origin() + "/", tls(certificates->ca));
    ASSERT_TRUE(without) << without.error().display();
    EXPECT_EQ(without->status, 400) << "nginx answers a missing client certificate itself";

    // Keeps the client's certificate but names the server's key. The pair is found not to match
    // while the transport is being set up, hence the different prefix from the HTTP failures.
    own.tls->clientKeyRef = "server-key";
    auto mismatched = send(nginx->mtls_origin() + "/", own,
                           {{"client-cert", cert}, {"server-key", engine_testing::read_text(certificates->server_key)}});
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().display(),
              "transport setup failed: client certificate is not usable: the private key does not belong to the certificate");
}

TEST(H2cTest, PriorKnowledgeSpeaksHttp2OnAPlainConnection) {
    // Declared before the server process, so it is destroyed after it and the served folder lasts
    // as long as the server.
    engine_testing::ScratchDir dir;
    engine_testing::write_text(dir.file("hello.txt"), "over h2c\n");
    const std::uint16_t port = engine_testing::free_loopback_port();
    engine_testing::PeerProcess nghttpd({"nghttpd", "--no-tls", "-d", dir.path().string(), std::to_string(port)}, port);
    ASSERT_TRUE(nghttpd.listening());

    asio::io_context io;
    http::HttpProtocol protocol{io.get_executor()};
    schema::Request request;
    request.url = fmt::format("http://127.0.0.1:{}/hello.txt", port);
    request.settings = schema::SendSettings{};
    // A plain connection has no TLS handshake in which to negotiate a version, so the client must
    // start in HTTP/2 straight away.
    request.settings->httpVersion = schema::HttpVersion::Http2;
    auto result = *engine_testing::run_send(io, protocol.send(request));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "over h2c\n");

    // The server speaks nothing but HTTP/2, so an HTTP/1.1 client gets no answer from it.
    request.settings->httpVersion = schema::HttpVersion::Http1;
    // Bounds the wait in case the server neither answers nor closes the connection.
    request.settings->timeoutMs = 2000;
    auto refused = *engine_testing::run_send(io, protocol.send(request));
    // Either an error or a status other than 200 will do, since how the server turns the client
    // away is not the point.
    EXPECT_TRUE(!refused || refused->status != 200);
}
