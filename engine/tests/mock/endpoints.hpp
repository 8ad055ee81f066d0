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

inline spec::ParamDoc param(std::string name, std::string location, bool required) {
    return spec::ParamDoc{std::move(name), std::move(location), required, {}, {}};
}

}  // namespace morvane::engine::mock::testing
