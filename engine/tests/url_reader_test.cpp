#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include <morvane/engine/auth/caching_authenticator.hpp>
#include <morvane/engine/engine.hpp>
#include <morvane/engine/import/curl.hpp>
#include <morvane/engine/url_reader.hpp>

#include "support/engine_doubles.hpp"
#include "support/hostile_server.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
namespace engine_testing = morvane::engine::testing;

namespace {

std::string read_or_refusal(std::string_view text, MissingScheme missing = MissingScheme::Refuse) {
    auto read = read_url(text, missing);
    return read ? read->href() : "refused: " + read.error().message;
}

TEST(UrlReader, ReadsHostsAsTheBrowserDoes) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.010/", "http://127.0.0.8/"},
        {"http://0177.00.0.01/", "http://127.0.0.1/"},
        {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
        {"http://0x7F000001/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://127.0.0.1./", "http://127.0.0.1/"},
        // Dotted decimal goes as written; a form just past it is read as a number.
        {"http://255.255.255.255/", "http://255.255.255.255/"},
        {"http://0.0.0.0/", "http://0.0.0.0/"},
        {"http://001.2.3.4/", "http://1.2.3.4/"},
        {"http://1.2.3/", "http://1.2.0.3/"},
        {"http://127.0.0.%31/", "http://127.0.0.1/"},
        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "http://127.0.0.1/"},  // full-width digits
        {"http://B\xC3\x9C" "CHER.example/", "http://xn--bcher-kva.example/"},
        {"HTTP://Example.COM./A", "http://example.com./A"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"https://host:443/x", "https://host/x"},
        {"http://host:08080", "http://host:8080/"},
        {"http://host:/x", "http://host/x"},
        {"ws://u:p@host/a/../b?q#f", "ws://u:p@host/b?q#f"},
        {"http://host/a\\b", "http://host/a/b"},
        {"http://host/a\tb", "http://host/ab"},
        // Refused, each with its reason.
        {"http://127.0.0.1:1\\@127.0.0.2:2/", "refused: the authority \"•••@127.0.0.2:2\" holds a backslash"},
        {"http://a@b@127.0.0.1/", "refused: the authority \"•••@127.0.0.1\" holds more than one \"@\""},
        {"http://127.0.0.1\t:80/", "refused: the authority \"127.0.0.1:80\" holds white space or a control character"},
        {"http://127.0.\n0.1/", "refused: the authority \"127.0.0.1\" holds white space or a control character"},
        {"http://ho st/", "refused: the authority \"ho st\" holds white space or a control character"},
        {"http://127.0.0.1%40evil/", "refused: the host \"127.0.0.1%40evil\" holds a character a host name cannot hold"},
        {"http://1.2.3.4.5/", "refused: \"1.2.3.4.5\" is not a valid IPv4 address"},
        {"http://256.0.0.1/", "refused: \"256.0.0.1\" is not a valid IPv4 address"},
        {"http://1.2.3.256/", "refused: \"1.2.3.256\" is not a valid IPv4 address"},
        {"http://09.0.0.1/", "refused: \"09.0.0.1\" is not a valid IPv4 address"},
        {"http://[::1%25lo]/", "refused: \"[::1%25lo]\" is not a valid IPv6 address"},
        {"http://host:65536/", "refused: the port \"65536\" is not a number from 0 to 65535"},
        {"http://host:8o/", "refused: the port \"8o\" is not a number from 0 to 65535"},
        {"http:///x", "http://x/"},
        {"http://:80/", "refused: the URL has no host"},
        {"ftp://host/", "refused: the URL scheme \"ftp\" is not http, https, ws or wss"},
        {"host/x", "refused: \"host/x\" is not an absolute URL"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_or_refusal(text), expected) << text;
    EXPECT_EQ(read_or_refusal("http://u%2F@127.0.0.1/"), "http://u%2F@127.0.0.1/");
}

TEST(UrlReader, ATypedUrlWithoutASchemeIsHttp) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
        {"localhost:8080", "http://localhost:8080/"},
        {"example.com/a", "http://example.com/a"},
        {"https://example.com/a", "https://example.com/a"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_or_refusal(text, MissingScheme::Http), expected) << text;
}

// What the HTTP client's own resolver makes of a reference, to set beside the browser's.
std::string curl_resolves(const std::string& base, const std::string& reference) {
    CURLU* url = curl_url();
    char* out = nullptr;
    std::string answer = "refused";
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &out, 0) == CURLUE_OK) {
        answer = out;
    }
    curl_free(out);
    curl_url_cleanup(url);
    return answer;
}

TEST(UrlReader, ALocationResolvesAsTheBrowserResolvesIt) {
    const std::string base = "http://127.0.0.1:25001/a/b?q#f";
    struct Case {
        const char* location;
        const char* browser;  // what this reader must give
        const char* curl;     // the HTTP client's own answer, which the send no longer takes
    };
    const Case cases[] = {
        {"127.0.0.1:25002/ip", "http://127.0.0.1:25001/a/127.0.0.1:25002/ip", "refused"},
        {"http:x@127.0.0.1:25002/h", "http://127.0.0.1:25001/a/x@127.0.0.1:25002/h", "refused"},
        {"https:host/x", "https://host/x", "refused"},
        {"http:/c", "http://127.0.0.1:25001/c", "http://c/"},
        {"//127.0.0.2:9/x", "http://127.0.0.2:9/x", "http://127.0.0.2:9/x"},
        {"\\\\127.0.0.2:9/x", "http://127.0.0.2:9/x", "http://127.0.0.1:25001/a/\\\\127.0.0.2:9/x"},
        {"/c", "http://127.0.0.1:25001/c", "http://127.0.0.1:25001/c"},
        {"c", "http://127.0.0.1:25001/a/c", "http://127.0.0.1:25001/a/c"},
        {"../../../c", "http://127.0.0.1:25001/c", "http://127.0.0.1:25001/c"},
        {"?r", "http://127.0.0.1:25001/a/b?r", "http://127.0.0.1:25001/a/b?r"},
        {"#g", "http://127.0.0.1:25001/a/b?q#g", "http://127.0.0.1:25001/a/#g"},
        {"", "http://127.0.0.1:25001/a/b?q", "http://127.0.0.1:25001/a/"},
        {"HTTPS://Other.Example:443/x", "https://other.example/x", "https://Other.Example:443/x"},
        {"http://0177.00.0.01:9/", "http://127.0.0.1:9/", "http://127.0.0.1:9/"},
    };
    auto base_read = read_url(base);
    ASSERT_TRUE(base_read);
    for (const Case& c : cases) {
        auto next = resolve_reference(*base_read, c.location);
        EXPECT_EQ(next ? next->href() : "refused", c.browser) << c.location;
        EXPECT_EQ(curl_resolves(base, c.location), c.curl) << c.location;
    }
    const std::pair<const char*, const char*> refused[] = {
        {"http://127.0.0.1:1\\@127.0.0.2:2/", "holds a backslash"},
        {"//a@b@127.0.0.2/", "holds more than one \"@\""},
        {"ftp://host/", "the URL scheme \"ftp\""},
    };
    for (const auto& [location, reason] : refused) {
        auto next = resolve_reference(*base_read, location);
        ASSERT_FALSE(next) << location;
        EXPECT_NE(next.error().message.find(reason), std::string::npos) << next.error().message;
    }
    EXPECT_EQ(foreign_scheme("javascript:alert(1)"), "javascript");
    EXPECT_EQ(foreign_scheme("127.0.0.1:25002/ip"), std::nullopt);
}

// A listener on every local address of a port, both families, that notes which address each
// connection reached and answers any request with an empty 200.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
        int off = 0, on = 1;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd_, 16) != 0) return;
        socklen_t length = sizeof any;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &length);
        port_ = ntohs(any.sin6_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // The addresses reached since the last call, as sixteen bytes (IPv4 mapped).
    std::vector<std::array<unsigned char, 16>> reached() {
        std::lock_guard lock(mutex_);
        return std::exchange(reached_, {});
    }

private:
    void serve() {
        while (!stop_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            sockaddr_in6 local{};
            socklen_t length = sizeof local;
            ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
            {
                std::lock_guard lock(mutex_);
                std::array<unsigned char, 16> bytes{};
                std::memcpy(bytes.data(), &local.sin6_addr, 16);
                reached_.push_back(bytes);
            }
            char buffer[4096];
            timeval wait{0, 200'000};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            (void)!::recv(client, buffer, sizeof buffer, 0);
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(client);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::array<unsigned char, 16>> reached_;
    std::thread thread_;
};

std::array<unsigned char, 16> address_bytes(const std::string& host) {
    std::array<unsigned char, 16> bytes{};
    if (host.starts_with('[')) {
        inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes.data());
    } else {
        bytes[10] = bytes[11] = 0xFF;
        inet_pton(AF_INET, host.c_str(), bytes.data() + 12);
    }
    return bytes;
}

// A request of `protocol` to `url` down its road, with its own `proxy`: the error text, or ""
// when it was answered.
std::string probe(asio::io_context& io, Engine& engine, schema::Protocol protocol, const std::string& url,
                  std::optional<schema::ProxySettings> proxy = std::nullopt) {
    using P = schema::Protocol;
    schema::Request r;
    r.name = "probe";
    r.protocol = protocol;
    r.url = url;
    r.settings.emplace().timeoutMs = 2000;
    r.settings->proxy = std::move(proxy);
    if (protocol == P::Grpc) {
        r.grpc = schema::GrpcCall{std::nullopt, std::nullopt, std::nullopt, "morvane.test.Items", "Echo", "{}", {}};
        r.grpc->protoPath = std::string(std::getenv("MORVANE_SOURCE_DIR")) + "/engine/tests/data/grpc/items.proto";
    }
    if (protocol == P::Graphql) r.graphql = schema::GraphqlCall{"{ a }", std::nullopt, std::nullopt};
    if (protocol == P::Mcp) r.mcp = schema::McpCall{"tool", "{}"};
    if (protocol == P::Grpc) {
        // The handler itself: a proto named outside a project is refused before it.
        auto sent = engine_testing::run(io, engine.grpc_protocol()->send(r));
        return sent ? "" : sent.error().display();
    }
    if (protocol == P::Websocket) {
        auto opened = engine_testing::run(io, engine.open_duplex_with_settings(r, {}, {}, {}, {}));
        return opened ? "" : opened.error().display();
    }
    auto sent = engine_testing::run(io, engine.send_with_settings(r, {}, {}, {}, {}));
    return sent ? "" : sent.error().display();
}

TEST(UrlReader, EveryRoadConnectsToTheHostTheReaderNames) {
    Listener listener;
    ASSERT_NE(listener.port(), 0);
    const std::string port = std::to_string(listener.port());
    // Written after the scheme; every reading of each stays inside 127.0.0.0/8 or ::1.
    const std::vector<std::string> spellings = {
        "127.0.0.1:" + port + "/",
        "127.0.0.010:" + port + "/",
        "0x7f.0.0.2:" + port + "/",
        "0x7F000003:" + port + "/",
        "2130706436:" + port + "/",
        "127.5:" + port + "/",
        "127.0.0.6.:" + port + "/",
        "127.0.0.%37:" + port + "/",
        "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.9:" + port + "/",
        "u:p@127.0.0.11:" + port + "/",
        "u%40x@127.0.0.12:0" + port + "/",
        "[::1]:" + port + "/",
        "[0:0:0:0:0:0:0:1]:" + port + "/",
        "[::FFFF:127.0.0.13]:" + port + "/",
        "127.0.0.1:" + port + "\\@127.0.0.14:" + port + "/",
        "a@127.0.0.1@127.0.0.15:" + port + "/",
        "127.0.0.1\t:" + port + "/",
        "127.0.\n0.16:" + port + "/",
        "127.0.0.1%40127.0.0.17:" + port + "/",
    };
    using P = schema::Protocol;
    struct Road {
        const char* name;
        P protocol;
        const char* scheme;
    };
    const Road roads[] = {
        {"HTTP send", P::Http, "http://"},
        {"GraphQL send", P::Graphql, "http://"},
        {"MCP call", P::Mcp, "http://"},
        {"gRPC target", P::Grpc, "http://"},
        {"WebSocket", P::Websocket, "ws://"},
    };
    asio::io_context io;
    EngineServices services;
    services.project_trust.trusted = [](const std::filesystem::path&) { return true; };
    Engine engine(io.get_executor(), services);
    for (const Road& road : roads) {
        for (const std::string& spelling : spellings) {
            const std::string url = road.scheme + spelling;
            const std::string answer = probe(io, engine, road.protocol, url);
            const auto read = read_url(url);
            const auto reached = listener.reached();
            if (!read) {
                EXPECT_TRUE(reached.empty()) << road.name << " " << url << " went out";
                // The send road names the part in the HTTP client's words where it refuses it too.
                const bool named = answer.find(read.error().message) != std::string::npos ||
                                   answer.find(" of the URL \"" + url + "\" is not valid") != std::string::npos;
                EXPECT_TRUE(named) << road.name << " " << url << ": " << answer;
                continue;
            }
            ASSERT_FALSE(reached.empty()) << road.name << " " << url << ": " << answer;
            for (const auto& address : reached) {
                EXPECT_EQ(address, address_bytes(read->host)) << road.name << " " << url << " read as " << read->host;
            }
        }
    }
}

// A proxy's user part may hold its password or a token: every road that names a proxy in a
// text names it without, whether the URL is refused or the send goes on and fails.
TEST(UrlReader, EveryRoadNamesAProxyWithoutItsUserPart) {
    const struct {
        std::string proxy;
        bool refused;
    } proxies[] = {
        {"http://ann:s3cret@127.0.0.1:1", false},
        {"http://tok-s3cret@127.0.0.1:1/", false},
        {"socks5://ann:s3cret@127.0.0.1:1\\@127.0.0.2:2", true},
        {"http://ann:s3cret@a@127.0.0.1:1", true},
        {"ann:s3cret@127.0.0.1:1", false},
    };
    using P = schema::Protocol;
    struct Road {
        const char* name;
        P protocol;
        const char* url;
        bool names_every_proxy;  // else only one it refuses
    };
    const Road roads[] = {
        {"HTTP send", P::Http, "http://127.0.0.1:1/", false},
        {"GraphQL send", P::Graphql, "http://127.0.0.1:1/", false},
        {"MCP call", P::Mcp, "http://127.0.0.1:1/", false},
        {"gRPC", P::Grpc, "http://127.0.0.1:1", true},
        {"WebSocket", P::Websocket, "ws://127.0.0.1:1/", false},
        {"curl import", P::Http, "", true},
    };
    asio::io_context io;
    EngineServices services;
    services.project_trust.trusted = [](const std::filesystem::path&) { return true; };
    Engine engine(io.get_executor(), services);
    for (const Road& road : roads) {
        for (const auto& [proxy, refused] : proxies) {
            std::string answer;
            if (std::string_view(road.name) == "curl import") {
                auto imported = import::parse_curl("curl -x '" + proxy + "' http://127.0.0.1:1/");
                ASSERT_TRUE(imported) << imported.error().display();
                for (const std::string& note : imported->notes) answer += note + "\n";
            } else {
                answer = probe(io, engine, road.protocol, road.url, schema::ProxySettings{proxy, std::nullopt, std::nullopt});
            }
            EXPECT_EQ(answer.find("s3cret"), std::string::npos) << road.name << " " << proxy << ": " << answer;
            if (road.names_every_proxy || (refused && road.protocol != P::Websocket)) {
                EXPECT_NE(answer.find(userinfo_hidden(proxy)), std::string::npos) << road.name << " " << proxy << ": " << answer;
            }
        }
    }
    const struct {
        const char* url;
        const char* shown;
    } shown[] = {
        {"http://ann:s3cret@proxy:3128/x?u=a@b", "http://•••@proxy:3128/x?u=a@b"},
        {"socks5h://tok@proxy", "socks5h://•••@proxy"},
        {"ann:s3cret@proxy:3128", "•••@proxy:3128"},
        // An '@' past a '/' may end a password that holds the '/': hidden, whatever it was meant as.
        {"http://bob:pa/ss@proxy:3128/x", "http://•••@proxy:3128/x"},
        {"http://bob:p?w#d@proxy", "http://•••@proxy"},
        {"proxy:3128/a://b@c", "•••@c"},
        {"http://proxy:3128", "http://proxy:3128"},
    };
    for (const auto& c : shown) EXPECT_EQ(userinfo_hidden(c.url), c.shown) << c.url;
}

// A first hop that answers /go with the Location it is given, written raw, and echoes the head
// of every other request in its body.
class Redirector {
public:
    std::string location_line;
    engine_testing::HostileServer server{[this](engine_testing::HostileConnection& connection) {
        while (auto head = connection.read_request()) {
            if (head->starts_with("GET /go")) {
                connection.write("HTTP/1.1 302 Found\r\nLocation: " + location_line + "\r\nContent-Length: 0\r\n\r\n");
            } else {
                connection.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", head->size(), *head));
            }
        }
    }};
};

TEST(UrlReader, TheSendFollowsALocationWhereTheBrowserWould) {
    Redirector first;
    const std::string origin = first.server.origin();
    struct Case {
        std::string location;  // as the header writes it
        std::string lands;     // the URL of the next hop
        bool follow = true;
    };
    const Case cases[] = {
        {"127.0.0.1:25002/ip", origin + "/127.0.0.1:25002/ip"},
        {"http:x@127.0.0.1:25002/h", origin + "/x@127.0.0.1:25002/h"},
        {"/items/a\r\n b", origin + "/items/a%20b"},
        {"/items/\\..\\c", origin + "/items/c"},
        {"https:host/x", "https://host/x", false},
    };
    asio::io_context io;
    EngineServices services;
    services.project_trust.trusted = [](const std::filesystem::path&) { return true; };
    Engine engine(io.get_executor(), services);
    for (const Case& c : cases) {
        first.location_line = c.location;
        schema::Request r;
        r.name = "probe";
        r.url = origin + "/go";
        r.headers = {{"X-Seen", "1"}};
        r.settings.emplace().followRedirects = c.follow;
        auto sent = engine_testing::run(io, engine.send_with_settings(r, {}, SendCtx{}, {}, {}));
        ASSERT_TRUE(sent) << c.location << ": " << sent.error().display();
        ASSERT_EQ(sent->redirects.size(), 1u) << c.location;
        EXPECT_EQ(sent->redirects[0].location, c.lands) << c.location;
        EXPECT_EQ(sent->redirects[0].followed, c.follow) << c.location;
        if (!c.follow) continue;
        const std::string path = c.lands.substr(origin.size());
        EXPECT_TRUE(sent->body.starts_with("GET " + path + " HTTP/1.1")) << c.location << ": " << sent->body;
        EXPECT_EQ(sent->body.find("Basic"), std::string::npos) << "no user information was read from " << c.location;
    }
}

TEST(UrlReader, EveryHeaderFilledFromASecretStaysBehindOnAnotherOrigin) {
    Redirector first, second;
    first.location_line = second.server.url("/landed");
    asio::io_context io;
    EngineServices services;
    services.project_trust.trusted = [](const std::filesystem::path&) { return true; };
    services.authenticator = std::make_shared<auth::CachingAuthenticator>(auth::AuthResolvers{});
    Engine engine(io.get_executor(), services);
    schema::Request r;
    r.name = "probe";
    r.url = first.server.url("/go");
    r.headers = {{"X-Key", "key {{api_key}}"}, {"X-Plain", "kept"}};
    schema::InlineAuth inline_auth;
    inline_auth.secretRefs = {"api_key"};
    r.auth.emplace().inlineAuth = inline_auth;
    SendCtx ctx;
    ctx.secrets = schema::TextMap{{"api_key", "s3cret-value"}};
    auto sent = engine_testing::run(io, engine.send_with_settings(r, {}, ctx, {}, {}));
    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_EQ(sent->redirects.size(), 1u);
    EXPECT_TRUE(sent->redirects[0].crossOrigin);
    EXPECT_EQ(sent->redirects[0].droppedHeaders, std::vector<std::string>{"x-key"});
    EXPECT_TRUE(sent->body.starts_with("GET /landed HTTP/1.1")) << sent->body;
    EXPECT_EQ(sent->body.find("s3cret-value"), std::string::npos) << sent->body;
    EXPECT_NE(sent->body.find("kept"), std::string::npos) << sent->body;
}

}  // namespace
