#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/json.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::sent_credentials {

// The credentials a send carried, as its reply records them: the values of credential headers
// (with and without their auth scheme), of each cookie in Cookie and of each cookie the reply
// set, and of credential query members; values shorter than four characters and whole
// {{references}} left out. A `request` member (the request as the page keeps it with a history
// row) adds its own credential members (headers, query, members of a JSON or form body), the
// names its auth puts a credential under, and every
// credential its strings hold by shape; an `error` text adds the credentials it holds by shape.
std::vector<std::string> sent_credential_values(const schema::Json& response);

// A send's reply as a party other than the user may read it: every string in it (keys kept)
// without the sent credentials and `secrets`, in any encoding, and without the raw body bytes.
schema::Json without_sent_credentials(schema::Json response, const std::vector<std::string>& secrets);

// What `without_sent_credentials` hides from `response`: the sent credentials and `secrets`;
// `requests`, when given, stand for the response's `request` member, each naming its own.
std::vector<std::string> values_to_hide(const schema::Json& response, const std::vector<std::string>& secrets,
                                        const std::vector<const schema::Json*>& requests = {});
// `value` with every one of `values` hidden from each of its strings, and without raw body bytes.
schema::Json without_values(schema::Json value, const std::vector<std::string>& values);

// Those of `names` whose values are credentials, by the one rule the importers and the backup ask.
std::vector<std::string> credential_names(const std::vector<std::string>& names);

// For each of `texts`, where it holds a credential or personal data by shape, in order and apart:
// `{at, length, kind}` with `at` and `length` counted in UTF-16 code units, as the page indexes its
// strings; whether the whole text is a word as random as a key (`random`); and those of `names`
// whose values are credentials. The page's masks and refusals ask
// this in one call for all the texts of a panel or a tool call.
schema::Json credential_spans(const std::vector<std::string>& texts, const std::vector<std::string>& names);

// hide_sent_credentials: the reply above, the values of the cookie jar and the secrets of the named
// provider counted as sent; credential_names; credential_spans.
void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::sent_credentials
