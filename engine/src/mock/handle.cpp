/*
 * Answers a mock request in two steps. route_request works from the request head alone and gives
 * either a finished refusal or a Routed, which carries the spec, the endpoint and the split
 * target. answer_request then takes the body and goes through size, validation, fault and declared
 * response, in that order. handle joins the two for callers that already hold the whole body. Both
 * steps update the shared counters in ctx.stats as they choose an outcome.
 */
#include "morvane/engine/mock/handle.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morvane/engine/mock/router.hpp"
#include "morvane/engine/text.hpp"

namespace morvane::engine::mock {

namespace {

// Compares the exact text, so a method in another letter case than to_text writes gets an empty
// optional, which becomes a 501.
std::optional<schema::HttpMethod> accepted_method(std::string_view method) {
    for (schema::HttpMethod candidate : {schema::HttpMethod::Get, schema::HttpMethod::Head, schema::HttpMethod::Post,
                                         schema::HttpMethod::Put, schema::HttpMethod::Patch, schema::HttpMethod::Delete,
                                         schema::HttpMethod::Options}) {
        if (schema::to_text(candidate) == method) return candidate;
    }
    return std::nullopt;
}

std::string joined(const std::vector<schema::HttpMethod>& methods) {
    std::string text;
    for (schema::HttpMethod method : methods) {
        if (!text.empty()) text += ", ";
        text += schema::to_text(method);
    }
    return text;
}

// Takes a pointer to member so that one function serves all the counters, and increments inside
// the update callback instead of touching the stats directly.
void count(const Ctx& ctx, std::uint64_t StatsInner::*counter) {
    ctx.stats->update([counter](StatsInner& stats) { ++(stats.*counter); });
}

// A client that uses the mock as its proxy sends the absolute form, "http://host:port/pets":
// its path and query route as the origin form would.
std::string origin_form(std::string_view target) {
    if (target.starts_with('/')) return std::string(target);
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(target);
    const std::string_view scheme = target.substr(0, scheme_end);
    const auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    if (!std::all_of(scheme.begin(), scheme.end(), scheme_char)) return std::string(target);
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t path_at = rest.find_first_of("/?");
    if (path_at == std::string_view::npos) return "/";
    if (rest[path_at] == '/') return std::string(rest.substr(path_at));
    return "/" + std::string(rest.substr(path_at));
}

}  // namespace

std::variant<MockResponse, Routed> route_request(const Ctx& ctx, const RequestHead& head) {
    const std::string origin = origin_form(head.target);
    const std::string_view target = origin;
    const std::size_t question = target.find('?');
    // Without a question mark `question` is npos and substr takes the whole target.
    std::string path(target.substr(0, question));
    // A target such as "?x=1" leaves no path, and it routes as the root.
    if (path.empty()) path.push_back('/');
    std::string query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));

    // Comes before the spec is read, so a preflight is answered even while the spec is unreadable.
    // With CORS on, an OPTIONS operation declared in the spec is therefore not reached.
    if (ctx.config.cors && head.method == "OPTIONS") return preflight(ctx);

    // Fetched once per request and carried along in Routed, so routing and answering use the same
    // spec even if a later current() returns another.
    auto spec = ctx.spec->current();
    if (!spec) {
        count(ctx, &StatsInner::spec_errors);
        return problem(ctx, 503, "the bound spec could not be read", {spec.error().display()});
    }
    const auto method = accepted_method(head.method);
    if (!method) {
        return problem(ctx, 501, "this method is not part of the OpenAPI vocabulary",
                       {fmt::format("{} is not one of GET/POST/PUT/PATCH/DELETE/HEAD/OPTIONS", head.method)});
    }
    auto result = router::route(**spec, *method, path);
    if (std::holds_alternative<router::NotFound>(result)) {
        count(ctx, &StatsInner::not_found);
        return problem(ctx, 404, "this path is not declared by the bound spec",
                       {fmt::format("the bound spec declares {} operation(s); a path the mock does not know is a path "
                                    "the API does not document",
                                    (*spec)->endpoints.size())});
    }
    if (const auto* wrong = std::get_if<router::MethodNotAllowed>(&result)) {
        // A known path under the wrong method shares the counter of unknown paths.
        count(ctx, &StatsInner::not_found);
        const std::string allowed = joined(wrong->allowed);
        MockResponse response = problem(ctx, 405, "the spec declares this path, but not under this method",
                                        {fmt::format("declared methods: {}", allowed)});
        insert_header(response.headers, "allow", allowed);
        return response;
    }
    // NotFound and MethodNotAllowed have returned above, and std::get would throw on any other
    // alternative.
    const spec::ResolvedEndpoint* endpoint = std::get<router::Matched>(result).endpoint;
    // The spec is handed over together with the endpoint pointer chosen from it, because
    // answer_request uses both. Moving it here does not disturb `endpoint`, which was read before.
    return Routed{std::move(spec).value(), endpoint,
                  fmt::format("{} {}", schema::to_text(endpoint->request.method), endpoint->path), std::move(path),
                  std::move(query)};
}

// `routed` must come from route_request for the same `head`: the query and path are taken from the
// one, the headers and method from the other. The 413 and 500 refusals return before any counter
// is touched here.
MockResponse answer_request(const Ctx& ctx, const RequestHead& head, const Routed& routed, BodyOutcome body) {
    constexpr std::string_view too_large = "request body is larger than this mock will read";
    if (const auto* broken = std::get_if<BodyUnreadable>(&body)) {
        return problem(ctx, 413, too_large, {fmt::format("could not read the request body: {}", broken->error)});
    }
    if (const auto* long_body = std::get_if<BodyTooLong>(&body)) {
        return problem(ctx, 413, too_large, {fmt::format("{} bytes, limit is {}", long_body->length, ctx.config.max_body_bytes)});
    }
    const std::string& bytes = std::get<BodyBytes>(body).bytes;
    // Still needed after the BodyTooLong case, since handle wraps a string of any length as
    // BodyBytes. A body of exactly the limit passes.
    if (bytes.size() > ctx.config.max_body_bytes) {
        return problem(ctx, 413, too_large, {fmt::format("{} bytes, limit is {}", bytes.size(), ctx.config.max_body_bytes)});
    }
    const spec::ResolvedSpec& spec = *routed.spec;
    const spec::ResolvedEndpoint& endpoint = *routed.endpoint;

    // What a cut schema shows is not what the API declares: checking against it or answering
    // its example would both be wrong.
    if (endpoint.cut) {
        MockResponse response = problem(
            ctx, 500, "the spec's schemas for this operation are too large for the mock",
            {fmt::format("{}: its fields and examples were cut at the bound of what one resolution builds, so the "
                         "mock can neither check its requests nor answer them",
                         routed.operation)});
        insert_header(response.headers, "x-morvane-mock-operation", routed.operation);
        return response;
    }

    if (ctx.config.validate) {
        RequestView view;
        // The query is split from its raw text, and cookies are read from the header map just
        // built, so `headers` has to be filled before `cookies`.
        view.query = query_pairs(routed.query);
        view.headers = header_map(head.headers);
        view.cookies = cookie_names(view.headers);
        view.body = utf8_lossy(bytes);
        const auto problems = validate::validate_request(endpoint, view);
        if (!problems.empty()) {
            // Recorded before the response is built. The return below also means that a request
            // with problems never reaches the fault roll and uses up no random draw.
            record_violation(ctx, head.method, routed.path, routed.operation, problems);
            return violation_response(ctx, spec, endpoint, routed.operation, problems);
        }
    }
    // A fault is counted as faulted and not as served. It is built by the same serve_declared as a
    // normal answer, and the extra header tells the client that the error was injected.
    if (const spec::ResponseDoc* fault = ctx.faults.roll(endpoint)) {
        count(ctx, &StatsInner::faulted);
        MockResponse response = serve_declared(ctx, spec, endpoint, *fault, routed.operation);
        insert_header(response.headers, "x-morvane-mock-fault", fault->status);
        return response;
    }
    const spec::ResponseDoc* declared = router::success_response(endpoint);
    // Counted before the check below, so an operation without a declared success response also
    // counts as served; it is answered with an empty 204.
    count(ctx, &StatsInner::served);
    if (!declared) {
        MockResponse response = problem(ctx, 204, "", {});
        insert_header(response.headers, "x-morvane-mock-operation", routed.operation);
        return response;
    }
    return serve_declared(ctx, spec, endpoint, *declared, routed.operation);
}

// Moves the body in as BodyBytes, so the unreadable and too-long outcomes cannot arise on this
// path and the size check in answer_request does the limiting.
MockResponse handle(const Ctx& ctx, const RequestHead& head, std::string body) {
    auto routed = route_request(ctx, head);
    if (auto* refused = std::get_if<MockResponse>(&routed)) return std::move(*refused);
    return answer_request(ctx, head, std::get<Routed>(routed), BodyBytes{std::move(body)});
}

}  // namespace morvane::engine::mock
