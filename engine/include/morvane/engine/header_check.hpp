#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <morvane/schema/request.hpp>

// The one check every request goes through before its headers are written, whatever wrote them
// (the user, a document, an import, an agent, an AI draft, a script) and whatever the protocol:
// a name that is not an HTTP token, or a value holding CR, LF or NUL, would end the header line
// and write lines of its own.
namespace morvane::engine {

// RFC 9110 §5.6.2: one or more of the characters a header name may hold.
bool is_http_token(std::string_view text);

// Why the header cannot be sent, naming it; none when it can.
std::optional<std::string> header_problem(std::string_view name, std::string_view value);

// The same for a header as a document or an import writes it, before the send fills its
// {{variables}}: a variable in the name stands for a token.
std::optional<std::string> written_header_problem(std::string_view name, std::string_view value);

// The note an importer gives for a header it leaves out for that reason.
std::string left_out_header_note(std::string_view problem);

// Why a content type cannot be sent; `what` names where it stands ("the body").
std::optional<std::string> content_type_problem(std::string_view what, std::string_view type);

// The first header of a request that cannot be sent: its headers, then the content types of its
// body and of its body's parts.
std::optional<std::string> request_header_problem(const schema::Request& request);

// The same for a "name: value" line (or "name:", "name;") that the shared client sends.
std::optional<std::string> header_line_problem(std::string_view line);

}  // namespace morvane::engine
