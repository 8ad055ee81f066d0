#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <morvane/engine/auth/integration/http.hpp>
#include <morvane/engine/auth/integration/integration.hpp>
#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/scripting/script_engine.hpp>

#include "ai/anthropic.hpp"
#include "auth/clerk.hpp"
#include "commands/sync/client.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using schema::Json;

// A service that echoes the whole request it got in its error, as careless ones do: first the
// credential it rejected (an Authorization value without its scheme, an API key), then the head
// lines and the body. The path's first segments choose the reply: /e/{json|text|events}/{padding}/…,
// where padding is the number of characters before the echo.
class EchoService {
public:
    EchoService() {
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoService() {
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    std::string base(std::string_view form, int padding) const {
        return fmt::format("http://127.0.0.1:{}/e/{}/{}", acceptor_.local_endpoint().port(), form, padding);
    }

private:
    static std::string echo(const http::request<http::string_body>& request) {
        std::string rejected;
        std::string head = fmt::format("{} {}\n", request.method_string(), request.target());
        for (const auto& field : request) {
            const std::string value(field.value());
            head += fmt::format("{}: {}\n", field.name_string(), value);
            if (field.name() == http::field::authorization)
                rejected += "rejected key " + value.substr(value.find(' ') + 1) + "\n";
            if (boost::beast::iequals(field.name_string(), "x-api-key")) rejected += "rejected key " + value + "\n";
        }
        return rejected + head + request.body();
    }

    void serve() {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec) continue;
            const std::string target(request.target());
            const std::size_t form_end = target.find('/', 3);
            const std::string form = target.substr(3, form_end - 3);
            const int padding = std::atoi(target.c_str() + form_end + 1);
            const std::string text = std::string(static_cast<std::size_t>(padding), '.') + echo(request);
            http::response<http::string_body> response{http::status::internal_server_error, 11};
            response.set(http::field::content_type, "text/plain");
            response.body() = text;
            if (form == "json") {
                response.result(http::status::bad_request);
                response.set(http::field::content_type, "application/json");
                response.body() = Json{{"error", "invalid_request"}, {"error_description", text},
                                       {"errors", {{{"code", "form_param_invalid"}, {"long_message", text}}}}}
                                      .dump();
            } else if (form == "events") {
                response.result(http::status::ok);
                response.set(http::field::content_type, "text/event-stream");
                const Json event{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", text}}}};
                response.body() = "event: error\ndata: " + event.dump() + "\n\n";
            }
            response.prepare_payload();
            http::write(socket, response, ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::string base64_decoded(std::string_view text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

std::string percent_encoded(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Eight characters of a secret in a row, as written, percent-encoded or inside base64 text at
// any alignment, count as the secret shown: a cut that keeps the start of one shows that much.
bool shows(const std::string& text, const std::string& secret) {
    constexpr std::size_t window = 8;
    std::vector<std::string> haystacks{text};
    const auto base64_char = [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; };
    for (std::size_t at = 0; at < text.size();) {
        if (!base64_char(static_cast<unsigned char>(text[at]))) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && base64_char(static_cast<unsigned char>(text[end]))) ++end;
        for (std::size_t skip = 0; skip < 4 && at + skip + 4 <= end; ++skip) {
            const std::size_t length = (end - at - skip) / 4 * 4;
            haystacks.push_back(base64_decoded(std::string_view(text).substr(at + skip, length)));
        }
        at = end;
    }
    for (const std::string& spelling : {secret, percent_encoded(secret)}) {
        for (std::size_t from = 0; from + window <= spelling.size(); ++from) {
            const std::string piece = spelling.substr(from, window);
            for (const std::string& haystack : haystacks)
                if (haystack.find(piece) != std::string::npos) return true;
        }
    }
    return false;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
}

// The error text the user is shown and the history row keeps; empty for a success.
template <class R>
std::string said(const R& result) {
    if (result) return {};
    if constexpr (requires { result.error().display(); }) return result.error().display();
    else return result.error().message;
}

// Every caller that quotes a remote reply in its error, against a service that echoes the
// request: none of the secrets the call sent shows in the text, nor in a script's logged lines.
TEST(EchoedSecrets, NoCallerRepeatsWhatItSent) {
    EchoService service;
    asio::io_context io;
    ai::anthropic::Transfers transfers;
    engine::auth::oauth::OAuthAuthResolver oauth;
    engine::auth::integration::Http identity{std::nullopt, std::chrono::seconds(30)};
    engine::scripting::ScriptEngine scripts(io.get_executor(), std::nullopt);
    const schema::Environment env{"t", {}};

    const auto oauth_call = [&](schema::OAuthGrant grant, schema::OAuthClientAuth client_auth,
                                schema::TextMap secrets) {
        schema::AuthProvider provider;
        provider.name = "idp";
        provider.kind = schema::AuthProviderKind::Oauth2;
        schema::OAuthConfig config;
        config.grant = grant;
        config.clientId = "app";
        config.tokenUrl = service.base("json", 0) + "/token";
        config.clientSecretRef = "CLIENT_SECRET";
        if (grant == schema::OAuthGrant::RefreshToken) config.refreshTokenRef = "REFRESH";
        config.clientAuth = client_auth;
        provider.oauth = config;
        const engine::auth::ResolveContext context{env, secrets, ".", std::nullopt, std::nullopt};
        return said(run(io, oauth.resolve(provider, config, context)));
    };

    struct Row {
        const char* caller;
        std::vector<std::string> secrets;  // what the call sends
        std::function<std::string(const std::vector<std::string>&)> call;
    };
    const std::vector<Row> rows = {
        {"OAuth, client secret in Basic auth",
         {"cs-basic/4f9a+77Qx"},
         [&](const auto& s) {
             return oauth_call(schema::OAuthGrant::ClientCredentials, schema::OAuthClientAuth::Basic,
                               {{"CLIENT_SECRET", s[0]}});
         }},
        {"OAuth, client secret in the form",
         {"cs-post:9d1e=aa/Zk"},
         [&](const auto& s) {
             return oauth_call(schema::OAuthGrant::ClientCredentials, schema::OAuthClientAuth::Post,
                               {{"CLIENT_SECRET", s[0]}});
         }},
        {"OAuth, refresh token",
         {"cs-refresh-8JwQ2x", "rt-echo-Lk3m9Pq7Zs"},
         [&](const auto& s) {
             return oauth_call(schema::OAuthGrant::RefreshToken, schema::OAuthClientAuth::Post,
                               {{"CLIENT_SECRET", s[0]}, {"REFRESH", s[1]}});
         }},
        {"Keycloak, client secret",
         {"kc-secret/7Yh+2Pq=w"},
         [&](const auto& s) {
             schema::AuthProvider provider;
             provider.name = "keycloak";
             provider.kind = schema::AuthProviderKind::Integration;
             provider.integration = schema::AuthIntegration::Keycloak;
             const schema::TextMap cfg{{"tokenUrl", service.base("json", 0) + "/token"}, {"clientId", "app"},
                                       {"clientSecretRef", "KC_SECRET"}};
             const schema::TextMap secrets{{"KC_SECRET", s[0]}};
             const engine::auth::ResolveContext context{env, secrets, ".", std::nullopt, std::nullopt};
             return said(run(io, engine::auth::integration::oauth2(schema::AuthIntegration::Keycloak, identity,
                                                                   provider, engine::auth::integration::Cfg(cfg, env),
                                                                   context)));
         }},
        {"Clerk, secret key",
         {"sk_test_echo7H2k9Lm"},
         [&](const auto& s) {
             schema::AuthProvider provider;
             provider.name = "clerk";
             provider.kind = schema::AuthProviderKind::Integration;
             provider.integration = schema::AuthIntegration::Clerk;
             schema::AuthSender sender;
             sender.id = "user_alice";
             provider.senders.push_back(sender);
             const schema::TextMap cfg{{"apiUrl", service.base("json", 0)}, {"frontendApi", service.base("json", 0)}};
             const schema::TextMap secrets{{"CLERK_SECRET_KEY", s[0]}};
             const engine::auth::ResolveContext context{env, secrets, ".", std::nullopt, std::nullopt};
             engine::auth::clerk::ClerkSessions sessions;
             return said(run(io, engine::auth::integration::clerk(identity, provider,
                                                                  engine::auth::integration::Cfg(cfg, env), context,
                                                                  engine::auth::integration::Options{}, sessions)));
         }},
        {"cloud, a device token being checked",
         {"dev-echo-5Tq8Wz1Lp"},
         [&](const auto& s) {
             const commands::sync::Account account{service.base("json", 0), s[0]};
             return said(run(io, commands::sync::get_json(transfers, account, "/api/me")));
         }},
        {"AI, an error reply cut after the key",
         {"sk-ant-echo-3Hf9Qa2Lm7Xc"},
         [&](const auto& s) {
             const ai::anthropic::Endpoint endpoint{service.base("text", 270)};
             return said(run(io, ai::anthropic::draft_tool(transfers, endpoint, s[0], "m", "sys", "user", "t",
                                                           "d", Json::object())));
         }},
        {"AI, an error event in the stream",
         {"sk-ant-echo-Vb6Nq1Rt8Yw"},
         [&](const auto& s) {
             const ai::anthropic::Endpoint endpoint{service.base("events", 0)};
             return said(
                 run(io, ai::anthropic::stream_chat(transfers, endpoint, s[0], "m", "sys", "user", nullptr)));
         }},
        {"script fetch",
         {"script-key-Gd4Hs8Kq2"},
         [&](const auto& s) {
             engine::scripting::ScriptBindings bindings;
             bindings.secrets = schema::TextMap{{"KEY", s[0]}};
             const std::string source = fmt::format(
                 R"js(const key = mrv.secret("KEY");
const headers = {{ "x-api-key": key, authorization: "Basic " + mrv.base64.encode("me:" + key) }};
const reply = await fetch("{}/x", {{ method: "POST", headers, body: "key=" + encodeURIComponent(key) }});
const text = await reply.text();
mrv.log(text);
throw new Error(text);)js",
                 service.base("text", 0));
             // A failed hook's text carries the lines it logged.
             return said(run(io, scripts.run_request_hook(bindings, "pre", source)));
         }},
    };
    for (const Row& row : rows) {
        const std::string error = row.call(row.secrets);
        // The echo reached the text, and what it repeated was hidden.
        EXPECT_NE(error.find("•••"), std::string::npos) << row.caller << ": " << error;
        for (const std::string& secret : row.secrets) EXPECT_FALSE(shows(error, secret)) << row.caller << ": " << error;
    }
}

}  // namespace
}  // namespace morvane::desktop
