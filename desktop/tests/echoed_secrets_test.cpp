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

#include <morvane/engine/auth/aws/credentials.hpp>
#include <morvane/engine/auth/integration/http.hpp>
#include <morvane/engine/auth/integration/integration.hpp>
#include <morvane/engine/auth/integration/listings.hpp>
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

std::string base64_decoded(std::string_view text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 && hex_digit(text[at + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
            at += 2;
        } else {
            out += text[at] == '+' ? ' ' : text[at];
        }
    }
    return out;
}

// How a service spells the request it echoes.
enum class Spelling {
    plain, percent_lower, percent_upper, base64, base64url, hex_lower, hex_upper, html, json,
    // One encoding inside another, and the byte-level ones.
    base64_of_percent, percent_of_base64, double_base64, utf16_hex, quoted_printable
};

constexpr Spelling every_spelling[] = {
    Spelling::plain,     Spelling::percent_lower,     Spelling::percent_upper,     Spelling::base64,
    Spelling::base64url, Spelling::hex_lower,         Spelling::hex_upper,         Spelling::html,
    Spelling::json,      Spelling::base64_of_percent, Spelling::percent_of_base64, Spelling::double_base64,
    Spelling::utf16_hex, Spelling::quoted_printable};

std::string base64_of(std::string_view bytes, bool url) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    if (url) {
        while (!out.empty() && out.back() == '=') out.pop_back();
        for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

std::string spelled(std::string_view text, Spelling spelling) {
    std::string out;
    switch (spelling) {
        case Spelling::plain: return std::string(text);
        case Spelling::base64: return base64_of(text, false);
        case Spelling::base64url: return base64_of(text, true);
        case Spelling::percent_lower:
        case Spelling::percent_upper:
            for (unsigned char c : text) {
                if (std::isalnum(c)) out += static_cast<char>(c);
                else out += spelling == Spelling::percent_lower ? fmt::format("%{:02x}", c) : fmt::format("%{:02X}", c);
            }
            return out;
        case Spelling::hex_lower:
        case Spelling::hex_upper:
            for (unsigned char c : text) out += spelling == Spelling::hex_lower ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
            return out;
        case Spelling::html:
            // Named, decimal and hex character references, as pages mix them.
            for (unsigned char c : text) {
                if (c == '&') out += "&amp;";
                else if (c == '<') out += "&lt;";
                else if (c == '/' || c == '+') out += fmt::format("&#x{:X};", c);
                else if (c == '=' || c == ':' || c == '-' || c == '_') out += fmt::format("&#{};", c);
                else out += static_cast<char>(c);
            }
            return out;
        case Spelling::json:
            for (unsigned char c : text) {
                if (c == '/') out += "\\/";
                else if (c == '"' || c == '\\') out += fmt::format("\\{}", static_cast<char>(c));
                else if (c == '\n') out += "\\n";
                else if (!std::isalnum(c) && c < 0x80) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
            }
            return out;
        case Spelling::base64_of_percent: return base64_of(spelled(text, Spelling::percent_upper), false);
        case Spelling::percent_of_base64: return spelled(base64_of(text, false), Spelling::percent_upper);
        case Spelling::double_base64: return base64_of(base64_of(text, false), false);
        case Spelling::utf16_hex:
            for (unsigned char c : text) out += fmt::format("{:02x}00", c);
            return out;
        case Spelling::quoted_printable:
            // Soft line breaks every few characters, as a mail body wraps.
            for (std::size_t at = 0; at < text.size(); ++at) {
                const auto c = static_cast<unsigned char>(text[at]);
                out += c >= 33 && c <= 126 && c != '=' ? std::string(1, static_cast<char>(c)) : fmt::format("={:02X}", c);
                if (at % 12 == 11) out += "=\r\n";
            }
            return out;
    }
    return out;
}

// A service that echoes the whole request it got in its error, as careless ones do: first the
// credential it rejected (an Authorization value without its scheme, an API key, a session token), then the head
// lines and the body, in one spelling. The path's first segments choose the reply:
// /e/{json|text|events}/{padding}/{spelling}/…, where padding is the number of characters before
// the echo.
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
        return fmt::format("http://127.0.0.1:{}/e/{}/{}/{}", acceptor_.local_endpoint().port(), form, padding,
                           static_cast<int>(spelling));
    }

    Spelling spelling = Spelling::plain;  // of the echoes to the next requests

private:
    static std::string echo(const http::request<http::string_body>& request) {
        std::string rejected;
        std::string head = fmt::format("{} {}\n", request.method_string(), request.target());
        for (const auto& field : request) {
            const std::string value(field.value());
            head += fmt::format("{}: {}\n", field.name_string(), value);
            if (field.name() == http::field::authorization) {
                const std::string credential = value.substr(value.find(' ') + 1);
                rejected += "rejected key " + credential + "\n";
                // A Basic credential read back as the client id and secret it carries.
                if (value.starts_with("Basic ")) rejected += "rejected client " + percent_decoded(base64_decoded(credential)) + "\n";
            }
            if (boost::beast::iequals(field.name_string(), "x-api-key") ||
                boost::beast::iequals(field.name_string(), "x-amz-security-token"))
                rejected += "rejected key " + value + "\n";
        }
        // The body before the head, so a reply cut at a few hundred bytes still holds it.
        return rejected + request.body() + "\n" + head;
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
            const std::size_t spelling_at = target.find('/', form_end + 1);
            const auto how = static_cast<Spelling>(std::atoi(target.c_str() + spelling_at + 1));
            // A JSON reply escapes the echo as its own strings: the JSON spelling is the serializer's.
            const bool in_json = form != "text";
            const std::string text = std::string(static_cast<std::size_t>(padding), '.') +
                                     spelled(echo(request), in_json && how == Spelling::json ? Spelling::plain : how);
            const std::string quoted = how == Spelling::json ? "\"" + spelled(text, Spelling::json) + "\"" : Json(text).dump();
            http::response<http::string_body> response{http::status::internal_server_error, 11};
            response.set(http::field::content_type, "text/plain");
            response.body() = text;
            if (form == "json") {
                response.result(http::status::bad_request);
                response.set(http::field::content_type, "application/json");
                response.body() = fmt::format(
                    R"({{"error":"invalid_request","error_description":{0},"errors":[{{"code":"form_param_invalid","long_message":{0}}}]}})",
                    quoted);
            } else if (form == "events") {
                response.result(http::status::ok);
                response.set(http::field::content_type, "text/event-stream");
                response.body() = fmt::format(
                    "event: error\ndata: {{\"type\":\"error\",\"error\":{{\"type\":\"overloaded_error\",\"message\":{}}}}}\n\n",
                    quoted);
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

// Character references and JSON escapes of ASCII characters read back.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::size_t used = 0;
        unsigned code = 0;
        if (text.substr(at, 5) == "&amp;") code = '&', used = 5;
        else if (text.substr(at, 4) == "&lt;") code = '<', used = 4;
        else if (text.substr(at, 2) == "&#") {
            const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
            std::size_t end = at + (hex ? 3 : 2);
            while (end < text.size() && (hex ? hex_digit(text[end]) >= 0 : std::isdigit(static_cast<unsigned char>(text[end])))) {
                code = code * (hex ? 16 : 10) + static_cast<unsigned>(hex_digit(text[end]));
                ++end;
            }
            if (end < text.size() && text[end] == ';') used = end + 1 - at;
        } else if (text[at] == '\\' && at + 1 < text.size()) {
            if (text[at + 1] == 'u' && at + 6 <= text.size()) {
                for (std::size_t k = 2; k < 6; ++k) code = code * 16 + static_cast<unsigned>(std::max(hex_digit(text[at + k]), 0));
                used = 6;
            } else {
                code = static_cast<unsigned char>(text[at + 1] == 'n' ? '\n' : text[at + 1]);
                used = 2;
            }
        }
        if (used == 0 || code >= 0x80) {
            out += text[at];
            continue;
        }
        out += static_cast<char>(code);
        at += used - 1;
    }
    return out;
}

std::string quoted_printable_decoded(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, 3, "=\r\n") == 0) {
            at += 2;
        } else if (text[at] == '=' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 && hex_digit(text[at + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

// The bytes of every run of hex digits, at both alignments.
void push_hex_decoded(std::vector<std::string>& haystacks, std::string_view text) {
    for (std::size_t skip = 0; skip < 2; ++skip) {
        std::string out;
        for (std::size_t at = skip; at + 1 < text.size(); at += 2) {
            const int high = hex_digit(text[at]);
            const int low = hex_digit(text[at + 1]);
            out += high < 0 || low < 0 ? '\n' : static_cast<char>(high * 16 + low);
        }
        haystacks.push_back(std::move(out));
    }
}

// The bytes of every run of base64 or base64url text, at each of its four alignments.
void push_base64_decoded(std::vector<std::string>& haystacks, std::string_view text) {
    const auto base64_char = [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/' || c == '-' || c == '_'; };
    for (std::size_t at = 0; at < text.size();) {
        if (!base64_char(static_cast<unsigned char>(text[at]))) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && base64_char(static_cast<unsigned char>(text[end]))) ++end;
        for (std::size_t skip = 0; skip < 4 && at + skip + 4 <= end; ++skip) {
            std::string run(text.substr(at + skip, (end - at - skip) / 4 * 4));
            for (char& c : run) c = c == '-' ? '+' : c == '_' ? '/' : c;
            haystacks.push_back(base64_decoded(run));
        }
        at = end;
    }
}

// Eight characters of a secret in a row, read back from any spelling a service may echo it in
// (as written, percent-encoded, escaped for HTML or JSON, hex, base64 or base64url at any
// alignment, and a Basic credential's form-urlencoded value inside base64), count as the secret
// shown: a cut that keeps the start of one shows that much.
bool shows(const std::string& text, const std::string& secret) {
    constexpr std::size_t window = 8;
    std::vector<std::string> haystacks{text, percent_decoded(text), unescaped(text), quoted_printable_decoded(text)};
    for (std::size_t k = 0, n = haystacks.size(); k < n; ++k) {
        const std::string layer = haystacks[k];  // the pushes below may move it
        push_hex_decoded(haystacks, layer);
        push_base64_decoded(haystacks, layer);
    }
    // A second base64 layer, and UTF-16's zero bytes dropped.
    for (std::size_t k = 0, n = haystacks.size(); k < n; ++k) {
        const std::string layer = haystacks[k];
        push_base64_decoded(haystacks, layer);
    }
    for (std::size_t k = 0, n = haystacks.size(); k < n; ++k) {
        std::string narrow = haystacks[k];
        std::erase(narrow, '\0');
        haystacks.push_back(std::move(narrow));
    }
    for (std::size_t k = 0, n = haystacks.size(); k < n; ++k) haystacks.push_back(percent_decoded(haystacks[k]));
    for (std::size_t from = 0; from + window <= secret.size(); ++from) {
        const std::string piece = secret.substr(from, window);
        for (const std::string& haystack : haystacks)
            if (haystack.find(piece) != std::string::npos) return true;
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
// request in each spelling: none of the secrets the call sent shows in the text, nor in a
// script's logged lines. A new caller of the redactor joins this table.
TEST(EchoedSecrets, NoCallerRepeatsWhatItSent) {
    EchoService service;
    asio::io_context io;
    ai::anthropic::Transfers transfers;
    engine::auth::oauth::OAuthAuthResolver oauth;
    engine::auth::integration::Http identity{std::nullopt, std::chrono::seconds(30)};
    engine::scripting::ScriptEngine scripts(io.get_executor(), std::nullopt);
    const schema::Environment env{"t", {}};
    engine::auth::integration::Options identity_options;
    identity_options.clerk_api = service.base("json", 0);
    const auto integration_provider = [](const char* name, schema::AuthIntegration integration) {
        schema::AuthProvider provider;
        provider.name = name;
        provider.kind = schema::AuthProviderKind::Integration;
        provider.integration = integration;
        return provider;
    };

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
        {"OAuth, a user-info request's token",
         {"at-me-Qm7Zx2Pw9Lk"},
         [&](const auto& s) { return said(run(io, oauth.get_json(service.base("json", 0) + "/me", s[0], "userinfo"))); }},
        {"Supabase sign-in, a sender's password",
         {"sb-pass/Lk9+Wq2=z"},
         [&](const auto& s) {
             const auto provider = integration_provider("supabase", schema::AuthIntegration::Supabase);
             const schema::TextMap cfg{{"projectUrl", service.base("json", 0)}, {"anonKey", "anon"},
                                       {"email", "a@example.test"}};
             const schema::TextMap secrets{{"PASSWORD", s[0]}};
             const engine::auth::ResolveContext context{env, secrets, ".", std::nullopt, std::nullopt};
             return said(run(io, engine::auth::integration::supabase(identity, provider,
                                                                     engine::auth::integration::Cfg(cfg, env), context)));
         }},
        {"Firebase sign-in, a sender's password",
         {"fb-pass&7Hq<2Lz>x"},
         [&](const auto& s) {
             const auto provider = integration_provider("firebase", schema::AuthIntegration::Firebase);
             const schema::TextMap cfg{{"apiKey", "public-key"}, {"baseUrl", service.base("json", 0)},
                                       {"email", "a@example.test"}};
             const schema::TextMap secrets{{"PASSWORD", s[0]}};
             const engine::auth::ResolveContext context{env, secrets, ".", std::nullopt, std::nullopt};
             return said(run(io, engine::auth::integration::firebase(identity, provider,
                                                                     engine::auth::integration::Cfg(cfg, env), context,
                                                                     identity_options)));
         }},
        {"Supabase user list, the service role key",
         {"sb-service-role-4Rt8Yq"},
         [&](const auto& s) {
             return said(run(io, engine::auth::supabase::list_users(service.base("json", 0), s[0], identity_options)));
         }},
        {"Clerk user list, the secret key",
         {"sk_test_list9Pz3Wq"},
         [&](const auto& s) {
             return said(run(io, engine::auth::clerk::list_users(service.base("json", 0), s[0], identity_options)));
         }},
        {"AWS STS, the base keys a role is assumed with",
         {"aws-secret-Kq8Zr2Lm5Wd", "aws-session-Fq3Wp9Zx7Tn"},
         [&](const auto& s) {
             engine::protocol::http::HttpProtocol http{io.get_executor()};
             const engine::auth::AwsCredentials base{"AKIDEXAMPLE", s[0], s[1]};
             const engine::auth::aws::StsOptions options;
             return said(run(io, engine::auth::aws::assume_role(http, "aws", service.base("text", 0), base, "us-east-1",
                                                                {{"Action", "AssumeRole"}}, options)));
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
    for (const Spelling spelling : every_spelling) {
        service.spelling = spelling;
        for (const Row& row : rows) {
            SCOPED_TRACE(fmt::format("{}, spelling {}", row.caller, static_cast<int>(spelling)));
            const std::string error = row.call(row.secrets);
            // The echo reached the text, and what it repeated was hidden.
            EXPECT_NE(error.find("•••"), std::string::npos) << error;
            for (const std::string& secret : row.secrets) EXPECT_FALSE(shows(error, secret)) << error;
        }
    }
}

}  // namespace
}  // namespace morvane::desktop
