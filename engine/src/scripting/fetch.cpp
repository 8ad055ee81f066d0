#include "scripting/fetch.hpp"

#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <morvane/engine/protocol/http/http_protocol.hpp>
#include <morvane/engine/settled.hpp>
#include <morvane/schema/json_text.hpp>
#include <morvane/schema/record.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::scripting {

namespace {

namespace asio = boost::asio;
using schema::Json;

struct FetchOptions {
    std::optional<std::string> method;
    std::optional<schema::TextMap> headers;
    std::optional<std::string> body;
};

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) == std::string_view::npos) return false;
    }
    return true;
}

bool visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

std::string fetch_error_answer(std::string message) {
    Json answer = Json::object();
    answer["__error"] = std::move(message);
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

}  // namespace morvane::engine::scripting

namespace morvane::schema {
template <>
inline constexpr auto fields_of<engine::scripting::FetchOptions> = record("Opts",
    field("method", &engine::scripting::FetchOptions::method),
    field("headers", &engine::scripting::FetchOptions::headers),
    field("body", &engine::scripting::FetchOptions::body)).skipping_unknown();
}  // namespace morvane::schema

namespace morvane::engine::scripting {

asio::awaitable<schema::Result<std::string>> do_fetch(protocol::http::HttpProtocol& client, std::string url,
                                                      std::string options) {
    FetchOptions opts;
    if (options.find_first_not_of(" \t\r\n") != std::string::npos) {
        auto parsed = schema::parse_json_text(options, "");
        if (!parsed) co_return schema::Error::format("bad fetch options: {}", parsed.error().message);
        auto read = schema::read_json<FetchOptions>(*parsed);
        if (!read) co_return schema::Error::format("bad fetch options: {}", read.error().message);
        opts = std::move(read).value();
    }
    std::string method = opts.method.value_or("GET");
    if (!is_token(method)) co_return schema::Error::format("bad method: {} is not an HTTP method token", Json(method).dump());

    schema::Request request;
    request.protocol = schema::Protocol::Http;
    request.url = std::move(url);
    if (opts.headers) request.headers = std::move(*opts.headers);
    if (opts.body) request.body = schema::Body::text("", std::move(*opts.body));

    auto sent = co_await client.send_as_written(std::move(request), std::move(method));
    if (!sent) co_return schema::Error(sent.error().display());

    Json headers = Json::object();
    std::map<std::string, std::string> ordered;
    for (const auto& [name, value] : sent->header_list) ordered[name] = visible_ascii(value) ? value : std::string();
    for (auto& [name, value] : ordered) headers[name] = std::move(value);
    Json answer = Json::object();
    answer["status"] = sent->status;
    answer["headers"] = std::move(headers);
    answer["body"] = std::move(sent->body);
    co_return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

asio::awaitable<std::string> answer_of(protocol::http::HttpProtocol& client, std::string url, std::string options) {
    auto fetched = co_await do_fetch(client, std::move(url), std::move(options));
    co_return fetched ? std::move(fetched).value() : fetch_error_answer(std::move(fetched).error().message);
}

}  // namespace

std::function<void()> host_fetch(ScriptEngine& engine, std::string url, std::string options,
                                 std::function<void(std::string)> deliver) {
    auto strand = asio::make_strand(engine.runtime_executor());
    auto stop = std::make_shared<asio::cancellation_signal>();
    protocol::http::HttpProtocol& client = engine.fetch_client();
    asio::co_spawn(strand, settled(answer_of(client, std::move(url), std::move(options))),
                   asio::bind_cancellation_slot(stop->slot(),
                                                [stop, deliver = std::move(deliver)](std::exception_ptr failed,
                                                                                     std::string answer) {
                                                    if (!failed) deliver(std::move(answer));
                                                }));
    return [strand, stop] { asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); }); };
}

}  // namespace morvane::engine::scripting
