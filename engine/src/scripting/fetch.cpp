/*
 * Carries out HTTP fetches asked for by scripts and hands back a JSON head with the status and
 * headers, plus the body as text. host_fetch starts the work as a coroutine on a strand and
 * returns a function that cancels it. The coroutine checks the options, sends the call and shapes
 * the reply; a failure on the way becomes an answer whose head holds the message under `__error`.
 */
#include "scripting/fetch.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <morvane/engine/header_check.hpp>
#include <morvane/engine/settled.hpp>
#include <morvane/engine/text.hpp>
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

bool visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

FetchAnswer fetch_error_answer(std::string message) {
    Json answer = Json::object();
    answer["__error"] = std::move(message);
    return {answer.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too, since std::tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

}  // namespace morvane::engine::scripting

namespace morvane::schema {
// A specialization has to stand in the namespace of its template and before read_json first uses
// it, so the scripting namespace is closed and reopened around it.
template <>
inline constexpr auto fields_of<engine::scripting::FetchOptions> = record("Opts",
    field("method", &engine::scripting::FetchOptions::method),
    field("headers", &engine::scripting::FetchOptions::headers),
    field("body", &engine::scripting::FetchOptions::body)).skipping_unknown();
}  // namespace morvane::schema

namespace morvane::engine::scripting {

// The strings are taken by value so that the coroutine frame owns them across suspension. The
// client is only referenced and must outlive the fetch.
asio::awaitable<schema::Result<FetchAnswer>> do_fetch(transport::BoundedHttp& client, transport::Limits limits,
                                                      std::string url, std::string options) {
    FetchOptions opts;
    // Blank options skip the JSON parser, which would reject empty text, and leave a GET without
    // headers or body.
    if (options.find_first_not_of(" \t\r\n") != std::string::npos) {
        auto parsed = schema::parse_json_text(options, "");
        if (!parsed) co_return schema::Error::format("bad fetch options: {}", parsed.error().message);
        auto read = schema::read_json<FetchOptions>(*parsed);
        if (!read) co_return schema::Error::format("bad fetch options: {}", read.error().message);
        opts = std::move(read).value();
    }
    std::string method = opts.method.value_or("GET");
    if (!is_http_token(method)) co_return schema::Error::format("bad method: {} is not an HTTP method token", Json(method).dump());

    transport::Call call{
        .method = std::move(method), .url = std::move(url), .limits = limits, .follow_redirects = true};
    bool own_type = false;
    if (opts.headers) {
        for (const auto& [name, value] : *opts.headers) {
            if (auto fault = header_problem(name, value)) co_return schema::Error(std::move(*fault));
            own_type = own_type || same_name(name, "content-type");
            // An empty value is written as `X-Trace;` because a name with a bare colon is the form
            // used below to suppress a header.
            call.headers.push_back(value.empty() ? name + ";" : name + ": " + value);
        }
    }
    // No Content-Type of the client's own: a script that sends JSON says so itself.
    if (opts.body && !own_type) call.headers.emplace_back("Content-Type:");
    // The body is moved out only after the check above has looked at whether there is one.
    call.body = std::move(opts.body);

    auto sent = co_await client.send(std::move(call));
    if (!sent) co_return std::move(sent).error();

    // Names are lowered before they become keys, so repeated headers collapse and the last one
    // wins: `X-A: 1` followed by `x-a: 2` leaves `x-a` with 2.
    std::map<std::string, std::string> ordered;
    for (const std::string& line : sent->headers) {
        const std::size_t colon = line.find(':');
        // Lines without a colon, such as an HTTP status line, are not headers.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string_view value = trim(std::string_view(line).substr(colon + 1));
        // A value with bytes outside printable ASCII and tab becomes empty, but its name stays
        // visible to the script.
        ordered[std::move(name)] = visible_ascii(value) ? std::string(value) : std::string();
    }
    Json headers = Json::object();
    for (auto& [name, value] : ordered) headers[name] = std::move(value);
    Json head = Json::object();
    head["status"] = sent->status;
    head["headers"] = std::move(headers);
    FetchAnswer answer{head.dump(-1, ' ', false, Json::error_handler_t::replace), std::move(sent->body)};
    // The body is converted only when it is not valid UTF-8, so valid text passes through
    // unchanged.
    if (!is_valid_utf8(answer.body)) answer.body = utf8_lossy(answer.body);
    co_return answer;
}

namespace {

// Folds the error case into an ordinary answer, so a refused option or a failed send still reaches
// the deliver callback.
asio::awaitable<FetchAnswer> answer_of(transport::BoundedHttp& client, transport::Limits limits, std::string url,
                                       std::string options) {
    auto fetched = co_await do_fetch(client, limits, std::move(url), std::move(options));
    co_return fetched ? std::move(fetched).value() : fetch_error_answer(std::move(fetched).error().message);
}

}  // namespace

std::function<void()> host_fetch(ScriptEngine& engine, std::string url, std::string options,
                                 std::function<void(FetchAnswer)> deliver) {
    // The coroutine and the cancel request share this strand, because a cancellation_signal must
    // not be emitted while another thread is using its slot.
    auto strand = asio::make_strand(engine.runtime_executor());
    auto stop = std::make_shared<asio::cancellation_signal>();
    transport::BoundedHttp& client = engine.fetch_client();
    asio::co_spawn(strand, settled(answer_of(client, engine.fetch_limits(), std::move(url), std::move(options))),
                   asio::bind_cancellation_slot(stop->slot(),
                                                [stop, deliver = std::move(deliver)](std::exception_ptr failed,
                                                                                     FetchAnswer answer) {
                                                    // If the operation ends with an exception, deliver
                                                    // is not called.
                                                    if (!failed) deliver(std::move(answer));
                                                }));
    // The signal is posted to the strand, not emitted on the caller's thread. Terminal is the
    // cancellation type that a co_spawn coroutine reacts to by default.
    return [strand, stop] { asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); }); };
}

}  // namespace morvane::engine::scripting
