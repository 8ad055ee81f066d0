// Declared paths, server URLs and request paths as specs and clients write them, through the
// mock router. Each line is "server URL", "METHOD /declared/path" or, last, the request
// "METHOD /path"; response keys after a "|" on a declared line go to status_of and
// success_response.
#include <morvane/engine/mock/router.hpp>

#include "readers.hpp"

namespace morvane::fuzz::mock_router_target {

using namespace morvane::engine;

// Splits the input into lines, builds a spec from all but the last, then routes the last one as
// the request.
MORVANE_FUZZ_TARGET(mock_router) {
    const std::string_view text = morvane::fuzz::text_of(data, size);
    std::vector<std::string_view> lines;
    // The bound is <= so that there is at least one line, even for empty input, and lines.back()
    // below is valid. "a\n" gives "a" and "", so a final newline makes the request empty.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // An unknown method word becomes GET, so a malformed line still reaches the router.
    const auto method_of = [](std::string_view word) {
        return morvane::schema::parse_method_loose(word).value_or(morvane::schema::HttpMethod::Get);
    };
    spec::ResolvedSpec spec;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.starts_with("server ")) {
            spec.servers.push_back(spec::ServerDoc{std::string(line.substr(7)), {}, {}});
            continue;
        }
        spec::ResolvedEndpoint endpoint;
        // Without a space the whole line is taken as the method word and the declared path stays
        // empty.
        const std::size_t space = line.find(' ');
        endpoint.request.method = method_of(line.substr(0, space));
        std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        const std::size_t bar = rest.find('|');
        endpoint.path = std::string(rest.substr(0, bar));
        // "GET /pets|200,,default" gives the path "/pets" and the keys "200", "" and "default". A
        // trailing comma adds no empty key, because the loop ends once nothing is left.
        for (std::string_view keys = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1); !keys.empty();) {
            const std::size_t comma = keys.find(',');
            endpoint.responses.push_back(spec::ResponseDoc{std::string(keys.substr(0, comma)), {}, {}, {}, {}});
            (void)mock::router::status_of(endpoint.responses.back().status);
            keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
        }
        (void)mock::router::success_response(endpoint);
        spec.endpoints.push_back(std::move(endpoint));
    }
    const std::string_view request = lines.back();
    const std::size_t space = request.find(' ');
    // A request without a space serves as both method word and path, so a bare "/pets" is still
    // routed by its path.
    const std::string_view path = space == std::string_view::npos ? request : request.substr(space + 1);
    (void)mock::router::route(spec, method_of(request.substr(0, space)), path);
    return 0;
}

}  // namespace morvane::fuzz::mock_router_target
