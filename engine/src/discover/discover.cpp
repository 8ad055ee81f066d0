/*
 * Searches for OpenAPI documents at a fixed list of paths below a base URL. The base URL and
 * headers are checked first, then one probe per path runs on the caller's executor and all are
 * awaited together. A probe fetches, decodes, parses and recognizes a document, and yields nothing
 * as soon as one of these steps fails. A failure at one path therefore does not end the search;
 * only an unusable base URL is reported as an error.
 */
#include "morvane/engine/discover/discover.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/engine/spec/document_text.hpp"
#include "morvane/engine/spec/fetch.hpp"
#include "morvane/engine/spec/resolve_document.hpp"

namespace morvane::engine::discover {

namespace asio = boost::asio;
using schema::Json;
using namespace std::string_view_literals;

namespace {

// Results are returned in this order. Each path begins with a slash because the base URL has lost
// its own by the time they are joined.
constexpr std::array<std::string_view, 11> probe_paths = {
    "/openapi.json",     "/openapi.yaml", "/v3/api-docs",     "/v3/api-docs.yaml",
    "/swagger/v1/swagger.json", "/swagger.json", "/api-docs", "/api/openapi.json",
    "/docs/openapi.json", "/openapi",     "/swagger/doc.json",
};

// The Unicode White_Space characters, as UTF-8, that a pasted URL may carry at its ends.
constexpr std::array<std::string_view, 25> white_space = {
    " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::string_view trim_unicode(std::string_view text) {
    // Repeats until a full pass removes nothing, because different spaces may be mixed: for a tab
    // followed by a blank, the first pass takes the tab and only the second the blank.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (std::string_view space : white_space) {
            if (text.starts_with(space)) text.remove_prefix(space.size()), trimmed = true;
            if (text.ends_with(space)) text.remove_suffix(space.size()), trimmed = true;
        }
    }
    return text;
}

// A line break or colon in a header would change what the request says.
bool sendable(const schema::TextMap& headers) {
    for (const auto& [name, value] : headers) {
        // The `sv` suffix is needed for the NUL in the set, which would end a plain C string early
        // and leave out the blank after it.
        if (name.empty() || name.find_first_of(":\r\n\0 "sv) != std::string::npos) return false;
        if (value.find_first_of("\r\n\0"sv) != std::string::npos) return false;
    }
    return true;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    // A member of another type counts as absent, so a numeric `version` is left out of the result
    // instead of raising an error.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Json to_json(const DiscoveredSpec& found) {
    Json json = {{"url", found.url}};
    if (found.title) json["title"] = *found.title;
    if (found.version) json["version"] = *found.version;
    return json;
}

bool looks_like_openapi(const Json& document) {
    if (!document.is_object()) return false;
    const bool versioned = text_member(document, "openapi") || text_member(document, "swagger");
    auto paths = document.find("paths");
    // A version string alone is not enough: there must also be an object under `paths`, unless
    // spec::paths_optional accepts the document without one.
    return versioned && ((paths != document.end() && paths->is_object()) || spec::paths_optional(document));
}

// The arguments are taken by value because the coroutine starts only later, when references to the
// caller's temporaries would no longer be valid.
asio::awaitable<std::optional<DiscoveredSpec>> probe(std::string url, schema::TextMap headers,
                                                     std::chrono::milliseconds timeout) {
    spec::FetchOptions options;
    options.timeout = timeout;
    options.headers = std::move(headers);
    auto fetched = co_await spec::fetch_url(url, options);
    if (!fetched || fetched->status < 200 || fetched->status > 299) co_return std::nullopt;
    std::string why;
    const auto text = spec::reply_text(*fetched, why);
    if (!text) co_return std::nullopt;
    auto document = spec::parse_spec_text(*text);
    if (!document || !looks_like_openapi(*document)) co_return std::nullopt;
    DiscoveredSpec found{std::move(url), std::nullopt, std::nullopt};
    if (auto info = document->find("info"); info != document->end() && info->is_object()) {
        found.title = text_member(*info, "title");
        found.version = text_member(*info, "version");
    }
    co_return found;
}

asio::awaitable<EngineResult<std::vector<DiscoveredSpec>>> discover_specs(std::string base_url,
                                                                          schema::TextMap headers,
                                                                          std::chrono::milliseconds timeout) {
    // A view into `base_url`, which lives in the coroutine frame and so outlasts each suspension
    // below.
    std::string_view base = trim_unicode(base_url);
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base.empty()) co_return EngineError::Spec{"discovery needs a base URL"};
    if (!base.starts_with("http://") && !base.starts_with("https://")) {
        co_return EngineError::Spec{"base URL must start with http:// or https://"};
    }
    std::vector<DiscoveredSpec> found;
    // Headers that cannot be sent give an empty result, not an error, and no request is made.
    if (!sendable(headers)) co_return found;

    const auto executor = co_await asio::this_coro::executor;
    using Probe = decltype(asio::co_spawn(executor, probe({}, {}, timeout), asio::deferred));
    std::vector<Probe> probes;
    for (std::string_view path : probe_paths) {
        std::string url = std::string(base) + std::string(path);
        // With `deferred` this only builds the operation; nothing runs before the group is
        // awaited. Each probe gets its own copy of the headers.
        probes.push_back(asio::co_spawn(executor, probe(std::move(url), headers, timeout), asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(probes));
    // Waits for each probe to finish instead of cancelling the rest at the first answer, since
    // several paths may hold a document.
    const auto all = asio::experimental::wait_for_all();
    // The outcomes come in probe order whatever order the probes finish in.
    auto [completion_order, failures, outcomes] = co_await group.async_wait(all, asio::use_awaitable);
    (void)completion_order;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // A probe that ended in an exception is passed over like one that found nothing. The
        // failure is tested first, as its outcome then holds no answer.
        if (!failures[i] && outcomes[i]) found.push_back(std::move(*outcomes[i]));
    }
    co_return found;
}

}  // namespace morvane::engine::discover
