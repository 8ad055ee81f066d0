#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <morvane/schema/http_method.hpp>
#include <morvane/schema/text_map.hpp>

// Text functions shared by the curl and HAR importers; pure, and none of them fails.
namespace morvane::engine::import {

// The URL without its fragment, cut at the first '?': the base and the decoded query.
std::pair<std::string, schema::TextMap> split_query(std::string_view url);

// Each non-empty piece of `a=1&b&=c` cut at its first "=", as written (b has an empty value).
void for_each_query_pair(std::string_view text, const std::function<void(std::string_view, std::string_view)>& pair);

// Decodes `a=1&b=2` into `query`; a name already there keeps its value, as does the first of
// a repeated name.
void merge_query(schema::TextMap& query, std::string_view text);

// A URL without its fragment as a request holds it: the base and the query map when the send
// rebuilds the query from the map byte for byte, else (a repeated name, another order, other
// escapes, a bare name) the whole URL as written and no map. A URL with nothing before its "?"
// keeps it all.
std::pair<std::string, schema::TextMap> placed_query(std::string target);

// One of the seven method names, in any letter case, padded or not.
std::optional<schema::HttpMethod> parse_method(std::string_view text);

// "POST /users": the method and the URL's path without its query ("/" when empty).
std::string request_name(schema::HttpMethod method, std::string_view url);

// JSON when the text starts (after blanks) with '{' or '[', else a form.
std::string default_content_type(std::string_view body);

// Five hexadecimal groups of 8-4-4-4-12; version and variant digits are not checked.
bool is_uuid(std::string_view text);

// Each all-digit or UUID segment becomes {{id}}; empty segments and slashes stay as they are.
std::string templatize_path(std::string_view path);

}  // namespace morvane::engine::import
