/*
 * Builds spec values for the tests directly in memory, with no document to parse. The helpers fill
 * the fields a case cares about and leave the rest empty, so an endpoint gets its responses,
 * parameters and body fields from the other helpers by plain assignment. Strings are taken by
 * value and moved into the result.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "morvane/engine/spec/resolved_spec.hpp"

// Small resolved specs built by hand, so a case shows exactly what the mock reads.
namespace morvane::engine::mock::testing {

inline spec::ResolvedEndpoint endpoint(schema::HttpMethod method, std::string path,
                                       std::vector<std::string> statuses = {}) {
    spec::ResolvedEndpoint e;
    e.request.method = method;
    e.path = std::move(path);
    // A bare status gives a response without content type or example. The given order is kept, so
    // tests can address responses by index.
    for (std::string& status : statuses) e.responses.push_back(spec::ResponseDoc{std::move(status), {}, {}, {}, {}});
    return e;
}

inline spec::ResponseDoc response(std::string status, std::optional<std::string> example,
                                  std::optional<std::string> content_type = std::nullopt) {
    return spec::ResponseDoc{std::move(status), {}, std::move(content_type), std::move(example), {}};
}

inline spec::FieldDoc field(std::string name, std::string type, bool required, std::vector<spec::FieldDoc> children = {}) {
    return spec::FieldDoc{std::move(name), std::move(type), required, {}, false, std::move(children)};
}

// A path template with each parameter filled with a value of its own: /a/{id} gives /a/Xid.
inline std::string concrete_path(const std::string& path_template) {
    std::string path;
    for (std::size_t at = 0; at < path_template.size();) {
        const std::size_t open = path_template.find('{', at);
        // Without another brace, open is npos and substr clamps to the rest of the template: /pets
        // is copied whole before the loop breaks.
        path += path_template.substr(at, open - at);
        if (open == std::string::npos) break;
        const std::size_t close = path_template.find('}', open);
        path += "X" + path_template.substr(open + 1, close - open - 1);
        at = close + 1;
    }
    return path;
}

inline spec::ParamDoc param(std::string name, std::string location, bool required) {
    return spec::ParamDoc{std::move(name), std::move(location), required, {}, {}};
}

}  // namespace morvane::engine::mock::testing
