/*
 * Gets a credential by sending the request an auth provider describes and taking a value out of
 * the reply. Variables from the environment, the chosen sender, the secrets and `org` fill the
 * request's placeholders; the file checks then run on the filled request before the handler for
 * its protocol sends it. From a 2xx reply the token is read where the provider's extraction
 * points, or else from a short list of usual keys. The outcome holds one named variable and an
 * expiry worked out from the token itself.
 */
#include <morvane/engine/auth/request_resolver.hpp>

#include <chrono>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include <morvane/engine/auth/js_resolver.hpp>
#include <morvane/engine/engine.hpp>
#include <morvane/engine/protocol/grpc/grpc_protocol.hpp>
#include <morvane/engine/protocol/http/http_protocol.hpp>
#include <morvane/engine/scripting/mrv_call.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/json_text.hpp>

#include "auth/auth_error.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using schema::Json;

namespace {

// The same result as a token whose `exp` is an hour away: 3600 - 30 = 3570.
constexpr std::uint64_t lifetime_without_exp = 3570;  // an hour less the 30-second margin
constexpr std::string_view well_known_keys[] = {"token", "access_token", "accessToken", "idToken", "id_token", "jwt"};

// `reason` is written on failure only; a caller with no use for the parser's message leaves it
// null.
std::optional<Json> parsed(std::string_view body, std::string* reason = nullptr) {
    auto value = schema::parse_json_text(body, "");
    if (!value) {
        if (reason) *reason = value.error().message;
        return std::nullopt;
    }
    return std::move(*value);
}

// Turns a path segment into an element index; anything but digits after one optional '+' gives
// none. In an array of 3, "+2" gives 2, while "3", "-1" and "" give none.
std::optional<std::size_t> array_index(std::string_view segment, std::size_t size) {
    if (segment.starts_with('+')) segment.remove_prefix(1);
    if (segment.empty()) return std::nullopt;
    std::size_t index = 0;
    for (char c : segment) {
        if (c < '0' || c > '9') return std::nullopt;
        // Leaves room for the next step: an index at or below (max - 9) / 10 can take times ten
        // plus a digit of 9 without wrapping round to a small index that would pass the size test.
        if (index > (std::numeric_limits<std::size_t>::max() - 9) / 10) return std::nullopt;
        index = index * 10 + std::size_t(c - '0');
    }
    if (index >= size) return std::nullopt;
    return index;
}

// The value at a dotted path: members of objects, elements of arrays by index.
const Json* at_body_path(const Json& root, std::string_view path) {
    // Each turn consumes one segment: for "data.0.jwt" the walk enters `data`, takes element 0,
    // then returns its `jwt`. The result points into `root`, and a key that itself contains a dot
    // can't be reached.
    const Json* at = &root;
    for (;;) {
        const std::size_t dot = path.find('.');
        const std::string_view segment = path.substr(0, dot);
        if (at->is_object()) {
            const auto member = at->find(std::string(segment));
            if (member == at->end()) return nullptr;
            at = &*member;
        } else if (at->is_array()) {
            const auto index = array_index(segment, at->size());
            if (!index) return nullptr;
            at = &(*at)[*index];
        } else {
            return nullptr;
        }
        if (dot == std::string_view::npos) return at;
        path.remove_prefix(dot + 1);
    }
}

struct Extracted {
    std::string name;
    std::string token;
};

EngineResult<Extracted> well_known_token(const schema::AuthProvider& provider, const protocol::EngineResponse& response) {
    const auto body = parsed(response.body);
    if (!body) {
        return auth_error(fmt::format(
            "provider '{}': auth response wasn't JSON — configure an extraction (token path)", provider.name));
    }
    if (body->is_object()) {
        // The order of the keys decides when several are present, and a value that isn't a string
        // is passed over: {"token": 7, "jwt": "abc"} gives "abc". The variable is named "token"
        // whichever key matched.
        for (std::string_view key : well_known_keys) {
            const auto member = body->find(std::string(key));
            if (member != body->end() && member->is_string()) return Extracted{"token", member->get<std::string>()};
        }
    }
    return auth_error(fmt::format(
        "provider '{}': couldn't find a token in the auth response — set an extraction (token path)", provider.name));
}

EngineResult<Extracted> extracted_token(const schema::AuthProvider& provider, const schema::Extraction& extraction,
                                        const protocol::EngineResponse& response) {
    // An extraction with no variable name falls back to "token", the name well_known_token gives
    // as well.
    Extracted out{extraction.var.empty() ? "token" : extraction.var, {}};
    switch (extraction.from) {
        case schema::ExtractSource::Status: out.token = std::to_string(response.status); return out;
        case schema::ExtractSource::Header: {
            const std::string name = extraction.path.value_or("");
            // The handlers keep header names in lower case, and HTTP names ignore case.
            for (const auto& [header, value] : response.headers) {
                if (equals_ignoring_ascii_case(header, name)) {
                    out.token = value;
                    return out;
                }
            }
            return auth_error(fmt::format("provider '{}': no header '{}' in auth response", provider.name, name));
        }
        case schema::ExtractSource::Body: break;
    }
    const std::string path = extraction.path.value_or("token");
    std::string reason;
    const auto body = parsed(response.body, &reason);
    if (!body) return auth_error(fmt::format("provider '{}': auth response wasn't JSON: {}", provider.name, reason));
    const Json* found = at_body_path(*body, path);
    if (!found || found->is_null()) {
        return auth_error(
            fmt::format("provider '{}': no token at body path '{}' in auth response", provider.name, path));
    }
    // Other JSON becomes its compact text, so 42 gives "42". The replace handler substitutes
    // invalid UTF-8 where dump would otherwise throw.
    out.token = found->is_string() ? found->get<std::string>() : found->dump(-1, ' ', false, Json::error_handler_t::replace);
    return out;
}

Clock::time_point expiry_after(std::uint64_t seconds) {
    const Clock::time_point now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    // An `exp` far in the future would overflow the time point, so a lifetime that reaches the
    // room left is clamped to max. The sign test comes first because a negative `room` cast to
    // unsigned would look huge.
    if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

namespace request {

std::string substitute(std::string_view text, const schema::TextMap& variables) {
    std::string out(text);
    for (const auto& [name, value] : variables) {
        const std::string placeholder = "{{" + name + "}}";
        // The search resumes after the inserted value, so a value holding its own placeholder
        // isn't expanded again and can't loop. A placeholder of another name inside that value is
        // still replaced if that name's turn comes later.
        for (std::size_t at = out.find(placeholder); at != std::string::npos;
             at = out.find(placeholder, at + value.size())) {
            out.replace(at, placeholder.size(), value);
        }
    }
    return out;
}

// The order of writes sets the precedence: the sender's id replaces environment values, the
// sender's own variables replace both, its referenced secret then sets `password`, and `org` is
// written last. With `email` = a in the environment and a sender id of b, `email` is b unless the
// sender's variables set it.
schema::TextMap substitution_variables(const schema::AuthProvider& provider, const ResolveContext& context) {
    schema::TextMap variables = context.env.variables;
    if (const schema::AuthSender* sender = js::chosen_sender(provider, context.sender)) {
        for (const char* name : {"email", "username", "userId"}) variables[name] = sender->id;
        for (const auto& [name, value] : sender->vars) variables[name] = value;
        if (sender->secretRef) {
            if (const auto secret = context.secrets.find(*sender->secretRef); secret != context.secrets.end()) {
                variables["password"] = secret->second;
            }
        }
    }
    // try_emplace fills only names still free, so a secret called "email" doesn't replace the
    // sender's id.
    for (const auto& [name, value] : context.secrets) variables.try_emplace(name, value);
    if (context.org) variables["org"] = *context.org;
    return variables;
}

// Works on its own copy, so the provider's stored request keeps its placeholders for the next
// call. Query and header values are filled, while their names stay as written.
schema::Request filled_request(schema::Request request, const schema::TextMap& variables) {
    request.url = substitute(request.url, variables);
    for (auto& [name, value] : request.query) value = substitute(value, variables);
    for (auto& [name, value] : request.headers) value = substitute(value, variables);
    if (request.body) request.body->content = substitute(request.body->content, variables);
    if (request.grpc) {
        if (request.grpc->message) request.grpc->message = substitute(*request.grpc->message, variables);
    }
    return request;
}

// Gives the seconds a token may be used, from the `exp` claim in its second dot-separated segment,
// as in a JWT. Whatever can't be read that way, such as a token with no dot or a fractional `exp`,
// gets the fixed lifetime.
std::uint64_t token_lifetime(std::string_view token, std::int64_t unix_now) {
    const std::size_t first = token.find('.');
    if (first == std::string_view::npos || unix_now < 0) return lifetime_without_exp;
    std::string_view segment = token.substr(first + 1);
    segment = segment.substr(0, segment.find('.'));
    while (segment.ends_with('=')) segment.remove_suffix(1);
    const auto bytes = scripting::decode_base64(segment);
    if (!bytes) return lifetime_without_exp;
    const auto claims = parsed(*bytes);
    if (!claims || !claims->is_object()) return lifetime_without_exp;
    const auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number_unsigned()) return lifetime_without_exp;
    const std::uint64_t expires = exp->get<std::uint64_t>();
    const auto now = static_cast<std::uint64_t>(unix_now);
    const std::uint64_t left = expires > now ? expires - now : 0;
    // An expiry 3600 seconds away gives 3570; one 20 seconds away or already past gives 1, as the
    // result is never 0.
    return std::max<std::uint64_t>(left > 30 ? left - 30 : 0, 1);
}

}  // namespace request

// A null `grpc` is replaced by a handler made here, so both handlers are set and a null one in
// resolve can only mean a protocol that neither serves.
RequestAuthResolver::RequestAuthResolver(asio::any_io_executor executor, std::shared_ptr<protocol::ProtocolHandler> grpc,
                                         schema::PickedFile picked)
    : http_(std::make_shared<protocol::http::HttpProtocol>(std::move(executor))),
      grpc_(grpc ? std::move(grpc) : std::make_shared<protocol::grpc::GrpcProtocol>()),
      picked_(std::move(picked)) {
    // An identity call that never answers must not hold every send that waits on its token.
    settings::SendOptions options;
    options.timeoutMs = 30'000;
    http_->set_options(std::move(options));
}

RequestAuthResolver::~RequestAuthResolver() = default;

asio::awaitable<EngineResult<AuthOutcome>> RequestAuthResolver::resolve(const schema::AuthProvider& provider,
                                                                       const ResolveContext& context) {
    if (!provider.request) co_return auth_error(fmt::format("request provider '{}' has no `request` set", provider.name));
    const schema::TextMap variables = request::substitution_variables(provider, context);
    schema::Request filled = request::filled_request(*provider.request, variables);
    // The provider's document may come with a cloned project: its files obey the send's rule.
    const fs::path workspace(context.workspace);
    // The checks take the filled request, so a path completed by a variable is judged with its
    // value in place. A refusal ends the call before anything is sent.
    if (auto refused = refuse_unpicked_body_files(filled, workspace, picked_)) co_return std::move(*refused);
    absolutize_body_paths(filled, workspace);
    if (auto refused = place_grpc_descriptor_files(filled, workspace, picked_)) co_return std::move(*refused);

    protocol::ProtocolHandler* handler = nullptr;
    if (filled.protocol == schema::Protocol::Http) handler = http_.get();
    if (filled.protocol == schema::Protocol::Grpc) handler = grpc_.get();
    if (!handler) {
        co_return auth_error(fmt::format("request provider '{}' uses protocol {}, which can't fetch a token yet",
                                         provider.name, schema::display_name(filled.protocol)));
    }
    auto sent = co_await handler->send(std::move(filled));
    if (!sent) co_return std::move(sent).error();
    const protocol::EngineResponse& response = sent.value();
    // An error reply may echo what was sent, or carry a value that is no credential.
    if (response.status < 200 || response.status > 299) {
        co_return auth_error(fmt::format(
            "request provider '{}': the auth request returned {} — no token is taken from an error reply",
            provider.name, response.status));
    }

    auto extracted = provider.extract ? extracted_token(provider, *provider.extract, response)
                                      : well_known_token(provider, response);
    if (!extracted) co_return std::move(extracted).error();
    AuthOutcome outcome;
    // The lifetime is read from the token before the next statement moves the token into the
    // outcome.
    outcome.expires_at = expiry_after(request::token_lifetime(extracted->token, unix_now()));
    outcome.vars.emplace(std::move(extracted->name), std::move(extracted->token));
    co_return outcome;
}

}  // namespace morvane::engine::auth
