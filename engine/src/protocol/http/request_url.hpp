#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::protocol::http {

// The URL with its path, query and fragment percent-encoded as a browser's URL parser encodes
// them: spaces, controls, non-ASCII bytes (as UTF-8) and the few characters each part refuses.
// Escapes already present stay as they are, so an encoded URL comes back unchanged. A host name
// in another script goes in its ASCII form, as the browser's host parser gives it.
std::string browser_encoded(std::string_view url);
// Whether `browser_encoded` would give the URL back as it is: printable ASCII outside the
// characters some part refuses, and no escape in the authority that could spell a host in another script.
bool already_encoded(std::string_view url);
// The same, taking over a URL that needs no change instead of copying it.
std::string browser_encoded(std::string&& url);

// The URL with a host name in another script in its ASCII form ("xn--bcher-kva"), whatever the
// process locale, and everything else as written.
std::string with_ascii_host(std::string_view url);

// The URL as written with the query entries appended in name order, each name and value form
// encoded, before any fragment: what a send puts on the wire for a request's query map.
std::string with_query(const std::string& url, const schema::TextMap& query);

// The error naming the part of a URL the HTTP client cannot send; none when it can.
std::optional<EngineError> unsendable(const std::string& url);

}  // namespace morvane::engine::protocol::http
