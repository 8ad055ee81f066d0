#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/engine/spec/resolved_spec.hpp"
#include "morvane/schema/declared_response.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::engine::mock {

// A request's headers as received, names as sent, repeats kept in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Lower-case names; repeated headers joined with ", "; a value with a byte outside TAB and
// printable ASCII is dropped.
schema::TextMap header_map(const HeaderList& headers);
// The first occurrence of a name wins; "+" is a space; undecodable UTF-8 stays as received.
schema::TextMap query_pairs(std::string_view query);
std::vector<std::string> cookie_names(const schema::TextMap& headers);

struct RequestView {
    schema::TextMap query;
    schema::TextMap headers;
    std::vector<std::string> cookies;
    std::string body;
};

namespace validate {

// "Application/JSON; charset=utf-8" is "application/json".
std::string base_media_type(std::string_view media_type);

// The declared fields of a request body in the form the chain's body check reads; a readOnly
// field is not required of a request.
std::vector<schema::DeclaredField> declared_fields(const std::vector<spec::FieldDoc>& fields);

// One sentence per shortfall against what the endpoint declares; empty when the request passes.
// Presence and shape only: values, types of parameters and formats are not looked at.
std::vector<std::string> validate_request(const spec::ResolvedEndpoint& endpoint, const RequestView& view);

}  // namespace validate

}  // namespace morvane::engine::mock
